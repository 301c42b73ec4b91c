/*
 * Turns the relay's websocket address into the address of its account endpoint, and that
 * endpoint's reply into a three-member JSON record. The status is judged first, so only the body
 * of a 200 is parsed. The json_form descriptions and the HubId codec then drive that parse, and a
 * failed parse becomes an error instead of a partly filled record. Nothing is kept between calls.
 */
#include "sync_service/account_view.hpp"

#include "base/trim.hpp"
#include "records/json_document.hpp"

#include <fmt/format.h>

namespace tessalytack::sync_service {

namespace {

using error::ErrorCode;
using error::ErrorDetail;
using Json = nlohmann::ordered_json;

// Serves both unexpected statuses and unreadable bodies, so `what` is either a number, as in "The
// sync service answered 503", or the parser's message.
error::CommandError answered(std::string_view what) {
  return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                  fmt::format("The sync service answered {}", what));
}

// The endpoint's records. The hub's id is read as a UUID with the parser's own reason, not as a
// device id of the state files.
struct HubId {
  sync::Uuid id{};
};

struct AccountHub {
  HubId id{};
  std::string name{};
  // Optional so that a missing value reaches the page as null and is not mistaken for offline or
  // for time 0.
  std::optional<bool> online{};
  std::optional<std::uint64_t> last_seen{};
};

constexpr auto json_form(std::type_identity<AccountHub>) {
  using H = AccountHub;
  using records::field;
  return records::record<H>("AccountHub", field("id", &H::id), field("name", &H::name), field("online", &H::online),
                            field("last_seen", &H::last_seen));
}

struct AccountAnswer {
  std::optional<AccountHub> hub{};
};

constexpr auto json_form(std::type_identity<AccountAnswer>) {
  return records::record<AccountAnswer>("AccountAnswer", records::field("hub", &AccountAnswer::hub));
}

} // namespace
} // namespace tessalytack::sync_service

namespace tessalytack::records {
// The specialization has to be declared in the records namespace before its first use, so
// sync_service is closed here and reopened below it.
template <> struct Codec<sync_service::HubId> {
  static Json write(const sync_service::HubId& value) { return value.id.text(); }
  template <class J> static ReadResult<sync_service::HubId> read(const J& value, const ReadContext& context) {
    const std::string text = TRY(Codec<std::string>::read(value, context));
    auto id = sync::Uuid::parse(text);
    if (!id)
      return std::unexpected(ReadError{ReadErrorKind::invalid_value, "UUID parsing failed: " + id.error()});
    return sync_service::HubId{*id};
  }
};
} // namespace tessalytack::records

namespace tessalytack::sync_service {
namespace {} // namespace

std::optional<std::string> sync_account_address(std::string_view address) {
  std::string_view rest = trim_ascii_space(address);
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
  // The first of "/", "?" or "#" ends the authority: "host:1?x" leaves "host:1" and an empty path.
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
  // Trailing slashes must be gone by now for the match to work: "/base/v1/sync/" became
  // "/base/v1/sync", and dropping the 8 characters of "/v1/sync" leaves "/base". A path with
  // another ending adds nothing to the result.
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
  // The answer is read as strictly as the sync state files: a member given twice is refused.
  const auto answer = records::read_json_text<AccountAnswer>(body, records::RepeatedKeys::refused);
  if (!answer)
    return std::unexpected(answered(answer.error().message));
  const Json none{{"main_name", nullptr}, {"main_online", nullptr}, {"main_last_seen", nullptr}};
  // No hub at all and this device being the hub both give the record of nulls, so the page cannot
  // tell them apart.
  if (!answer->hub || answer->hub->id.id == this_device)
    return none;
  const AccountHub& hub = *answer->hub;
  return Json{{"main_name", hub.name},
              {"main_online", hub.online ? Json(*hub.online) : Json(nullptr)},
              {"main_last_seen", hub.last_seen ? Json(*hub.last_seen) : Json(nullptr)}};
}

} // namespace tessalytack::sync_service
