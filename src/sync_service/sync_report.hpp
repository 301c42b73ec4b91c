// The sync report the page copies to the clipboard: the service's state, this device, the key,
// the known devices and the last 200 lines of the sync log, naming no account, device name or
// full address. Blocking (it reads files and waits for the log writer); any thread.
#pragma once

#include "sync_service/sync_status.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

// "file of epoch 3, of the signed-in account" and the like; `account` is the running client's.
[[nodiscard]] std::string key_file_summary(const std::filesystem::path& path,
                                           const std::optional<std::string>& account);
// The relay's host, with its port when not the scheme's default; "none" without one.
[[nodiscard]] std::string relay_text(std::string_view address);

[[nodiscard]] std::string sync_report_text(const SyncSurroundings& surroundings);

} // namespace tessalytack::sync_service
