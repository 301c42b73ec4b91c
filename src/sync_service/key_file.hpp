// The library key file "sync-key.json" beside the library: the key that seals the messages
// between the account's devices, with its epoch and the account it belongs to, kept out of the
// library file so that no copy of the library carries it. Used by the library adapter with the
// library's connection lock held.
#pragma once

#include "base/io_error.hpp"
#include "sync/store/library_state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

// The file as written: {"v": 1, "account", "epoch", "key" (padded base64)}, two-space indent.
[[nodiscard]] std::string key_file_text(std::string_view account, const sync::EpochKey& key);

struct KeyFileRead {
  // The file's key, when it may be used for the asked account.
  std::optional<sync::EpochKey> key;
  // The file did not read and was set aside just now as "sync-key.json.damaged".
  bool set_aside = false;
};

// A file without an account is claimed for `account` and written again; a file of another
// account answers no key and is left as it is.
[[nodiscard]] std::expected<KeyFileRead, IoError> read_key_file(const std::filesystem::path& path,
                                                                std::string_view account);
[[nodiscard]] std::expected<void, IoError> write_key_file(const std::filesystem::path& path, std::string_view account,
                                                          const sync::EpochKey& key);
// Takes the key away: keeps a file that does not read (the next read sets it aside) and one of
// another account; otherwise the file is set aside as "sync-key.json.removed" rather than
// deleted, since it may hold the only copy of a key the devices still use.
[[nodiscard]] std::expected<void, IoError> remove_key_file(const std::filesystem::path& path, std::string_view account);

[[nodiscard]] std::filesystem::path removed_key_file_path(const std::filesystem::path& path);

} // namespace tessalytack::sync_service
