// Which device is the main computer of the account's library, as the relay's account endpoint
// tells it: the endpoint's address made from the relay's, and the answer read into the page's
// record. Pure; any thread.
#pragma once

#include "error/command_error.hpp"
#include "sync/protocol/uuid.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

// "wss://host:port/base/v1/sync" → "https://host:port/base/v1/account" (ws → http), without query
// or fragment; none for any other scheme.
[[nodiscard]] std::optional<std::string> sync_account_address(std::string_view address);

// The page's record {main_name, main_online, main_last_seen} from the endpoint's status and body.
[[nodiscard]] std::expected<nlohmann::ordered_json, error::CommandError>
sync_account_from_answer(long status, std::string_view body, const sync::Uuid& this_device);

} // namespace tessalytack::sync_service
