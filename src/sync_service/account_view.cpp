#include "sync_service/account_view.hpp"

#include <fmt/format.h>

namespace tessalytack::sync_service {

namespace {

using error::ErrorCode;
using error::ErrorDetail;
using Json = nlohmann::ordered_json;

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

error::CommandError answered(std::string_view what) {
  return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                  fmt::format("The sync service answered {}", what));
}

// The hub record's members, each checked for its type; an error text names what is wrong.
std::expected<Json, std::string> read_hub(const nlohmann::json& hub, const sync::Uuid& this_device) {
  const Json none{{"main_name", nullptr}, {"main_online", nullptr}, {"main_last_seen", nullptr}};
  if (hub.is_null())
    return none;
  if (!hub.is_object())
    return std::unexpected(std::string("invalid type: expected struct AccountHub"));
  const auto id = hub.find("id");
  if (id == hub.end())
    return std::unexpected(std::string("missing field `id`"));
  if (!id->is_string())
    return std::unexpected(std::string("invalid type for `id`: expected a string"));
  const auto parsed = sync::Uuid::parse(id->get<std::string>());
  if (!parsed)
    return std::unexpected("UUID parsing failed: " + parsed.error());
  const auto name = hub.find("name");
  if (name == hub.end())
    return std::unexpected(std::string("missing field `name`"));
  if (!name->is_string())
    return std::unexpected(std::string("invalid type for `name`: expected a string"));
  Json online = nullptr;
  if (const auto given = hub.find("online"); given != hub.end() && !given->is_null()) {
    if (!given->is_boolean())
      return std::unexpected(std::string("invalid type for `online`: expected a boolean"));
    online = given->get<bool>();
  }
  Json last_seen = nullptr;
  if (const auto given = hub.find("last_seen"); given != hub.end() && !given->is_null()) {
    if (!given->is_number_unsigned())
      return std::unexpected(std::string("invalid type for `last_seen`: expected u64"));
    last_seen = given->get<std::uint64_t>();
  }
  if (*parsed == this_device)
    return none;
  return Json{{"main_name", name->get<std::string>()}, {"main_online", online}, {"main_last_seen", last_seen}};
}

} // namespace

std::optional<std::string> sync_account_address(std::string_view address) {
  std::string_view rest = trimmed(address);
  std::string scheme;
  if (rest.starts_with("wss://")) {
    scheme = "https://";
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    scheme = "http://";
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty())
    return std::nullopt;
  std::string_view path;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  while (path.ends_with('/'))
    path.remove_suffix(1);
  const std::string_view base = path.ends_with("/v1/sync") ? path.substr(0, path.size() - 8) : std::string_view();
  return scheme + std::string(authority) + std::string(base) + "/v1/account";
}

std::expected<Json, error::CommandError> sync_account_from_answer(long status, std::string_view body,
                                                                  const sync::Uuid& this_device) {
  switch (status) {
  case 200:
    break;
  case 401:
    return std::unexpected(error::command_error_new(ErrorCode::invalid_request, ErrorDetail::signed_out,
                                                    "The sync service refused the sign-in"));
  case 426:
    return std::unexpected(error::command_error_new(ErrorCode::invalid_request, ErrorDetail::update_needed,
                                                    "The sync service needs a newer Tessaly Tack"));
  case 429:
    return std::unexpected(
        error::command_error_new(ErrorCode::network, ErrorDetail::too_many_messages, "The sync service asks to wait"));
  default:
    return std::unexpected(answered(std::to_string(status)));
  }
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded())
    return std::unexpected(answered("no JSON"));
  if (!answer.is_object())
    return std::unexpected(answered("invalid type: expected struct AccountAnswer"));
  const auto hub = answer.find("hub");
  auto view = read_hub(hub == answer.end() ? nlohmann::json(nullptr) : *hub, this_device);
  if (!view)
    return std::unexpected(answered(view.error()));
  return *view;
}

} // namespace tessalytack::sync_service
