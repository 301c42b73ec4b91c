/*
 * Answers sign-in, token refresh, sign-out and account deletion requests from memory. A request
 * enters answer(), which records it and looks for a scripted reply to its path; with none,
 * State::service picks the handler. otp puts a code in the mailbox, verify trades it for a
 * session, and refresh trades a refresh token for the next one in the same session. Tests steer
 * the same State through administer() and the methods it calls. One mutex guards that state:
 * State's own methods take no lock and rely on answer() holding it, while the AccountStandIn
 * methods that touch accounts, scripts or requests lock for themselves.
 */
#include "tools/stand_ins/account_stand_in.hpp"

#include "tools/stand_ins/stand_in_token.hpp"

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>

namespace tessalytack::stand_ins {
namespace {

using Json = nlohmann::json;

// More codes than this for one address before a right one is typed are refused.
constexpr int kCodesAllowed = 5;
// The fifth wrong code for an address is refused as too many, and voids the code.
constexpr int kWrongCodesAllowed = 5;

// A null body becomes an empty reply body; dump() would send the four characters "null" instead.
StandInReply json_reply(unsigned status, const Json& body) {
  return StandInReply{.status = status, .body = body.is_null() ? std::string() : body.dump()};
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The scheme must match exactly, case and single space included; 7 is the length of "Bearer ".
std::optional<std::string> bearer(const StandInRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer "))
    return std::nullopt;
  return value->substr(7);
}

std::string query_value(std::string_view target, std::string_view key) {
  const std::size_t start = target.find('?');
  if (start == std::string_view::npos)
    return {};
  std::string_view query = target.substr(start + 1);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // Asking for '=' right after the key keeps "email" from matching "email_old=x"; the size test
    // before it keeps the index in range.
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      std::string value;
      const std::string_view raw = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the '%': in "a%40" it stands at 1 and 1 + 2 < 4
        // holds. A cut-off "%4" is copied as it stands.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          value += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          value += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return value;
    }
    if (end == std::string_view::npos)
      break;
    query.remove_prefix(end + 1);
  }
  return {};
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

} // namespace

struct AccountStandIn::State {
  // wait_until is the date that a deletion at "period_end" copies into scheduled. A non-empty
  // refuse is the error word billing() sends with a 403.
  struct Account {
    std::string id;
    std::string email;
    bool can_wait = false;
    std::optional<std::string> wait_until{};
    std::optional<std::string> scheduled{};
    std::string refuse{};
  };
  // A refresh token works once: refresh() marks the grant used, keeps the entry, and hands out a
  // new token for the same session. Ending the session therefore ends the whole chain of tokens.
  struct Grant {
    std::string account_id;
    std::string session;
    bool used = false;
  };

  // ttl is declared after options, so it reads the value already moved in. /settings later changes
  // ttl and leaves options as given.
  explicit State(Options given) : options(std::move(given)), ttl(options.token_ttl) {}

  Options options;
  mutable std::mutex mutex;
  std::map<std::string, Account> accounts{}; // by address
  std::map<std::string, std::string> mailbox{};
  // Counts requests since the last right code, refused ones included, so the sixth and those after
  // it get 429 until verify() sets the count back to 0.
  std::map<std::string, int> codes_asked{};
  std::map<std::string, int> wrong_codes{};
  std::map<std::string, Grant> grants{}; // by refresh token
  // Session ids rather than tokens: an access token signed earlier carries the id, so it stops
  // working before its expiry.
  std::set<std::string> ended_sessions{};
  std::vector<AccountScript> scripts{};
  std::vector<StandInRequest> requests{};
  std::mt19937_64 random{std::random_device{}()};
  std::chrono::seconds ttl;
  int next_id = 1;

  std::string random_text(std::size_t length, std::string_view alphabet) {
    // The bounds are inclusive, hence the - 1; the alphabet must not be empty, or the subtraction
    // would wrap.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
      text += alphabet[pick(random)];
    return text;
  }

  // A linear search, since the map is keyed by address. The pointer stays valid while other
  // accounts are added or erased, as std::map does not move its elements.
  Account* by_id(std::string_view id) {
    for (auto& [email, account] : accounts)
      if (account.id == id)
        return &account;
    return nullptr;
  }

  // A new session's answer for the account, with a new refresh token.
  Json session_answer(const Account& account, const std::string& session) {
    // A changed ttl applies to tokens issued from then on. At second 1000 a ttl of 3600 gives
    // 4600; a ttl of 0 gives a token that signed_in() already refuses.
    const std::int64_t expires_at = now_seconds() + ttl.count();
    const std::string refresh = random_text(22, "abcdefghijklmnopqrstuvwxyz0123456789");
    grants[refresh] = Grant{.account_id = account.id, .session = session};
    return Json{{"access_token",
                 sign_token({.sub = account.id, .email = account.email, .exp = expires_at, .session = session})},
                {"token_type", "bearer"},
                {"expires_in", ttl.count()},
                {"expires_at", expires_at},
                {"refresh_token", refresh},
                {"user", {{"id", account.id}, {"email", account.email}}}};
  }

  // The account of a valid bearer token whose sign-in has not ended.
  Account* signed_in(const StandInRequest& request) {
    const auto token = bearer(request);
    const auto claims = token ? read_token(*token) : std::nullopt;
    // Expiry is inclusive: a token with exp 4600 is refused from second 4600 on. A deleted account
    // passes this test but gives null from by_id, so billing answers it like an ended session.
    if (!claims || claims->exp <= now_seconds() || ended_sessions.contains(claims->session))
      return nullptr;
    return by_id(claims->sub);
  }

  // The address is checked before counting, so unknown addresses get no counter. A new code
  // replaces the one before it and clears the count of wrong guesses.
  StandInReply otp(const Json& body) {
    const std::string email = body.is_object() ? body.value("email", std::string()) : std::string();
    if (!accounts.contains(email))
      return json_reply(422, {{"code", 422}, {"error_code", "otp_disabled"}, {"msg", "Signups not allowed for otp"}});
    if (++codes_asked[email] > kCodesAllowed)
      return json_reply(429, {{"code", 429}, {"error_code", "over_email_send_rate_limit"}});
    mailbox[email] = random_text(6, "0123456789");
    wrong_codes[email] = 0;
    return json_reply(200, Json::object());
  }

  StandInReply verify(const Json& body) {
    const std::string email = body.is_object() ? body.value("email", std::string()) : std::string();
    const std::string code = body.is_object() ? body.value("token", std::string()) : std::string();
    const auto sent = mailbox.find(email);
    const auto account = accounts.find(email);
    if (sent == mailbox.end() || account == accounts.end() || sent->second != code) {
      // Guesses count only while a code is out. Wrong guesses one to four get the 400 below; the
      // fifth erases the code, after which even the right one gets 400 until another is asked for.
      if (sent != mailbox.end() && ++wrong_codes[email] >= kWrongCodesAllowed) {
        mailbox.erase(sent);
        return json_reply(429, {{"code", 429}, {"error_code", "over_request_rate_limit"}});
      }
      return json_reply(400,
                        {{"code", 400}, {"error_code", "otp_expired"}, {"msg", "Token has expired or is invalid"}});
    }
    mailbox.erase(sent);
    codes_asked[email] = 0;
    return json_reply(200, session_answer(account->second, random_text(12, "0123456789abcdef")));
  }

  // An unknown or used token, an ended session and a deleted account get the same answer, so a
  // client cannot tell them apart.
  StandInReply refresh(const Json& body) {
    const std::string token = body.is_object() ? body.value("refresh_token", std::string()) : std::string();
    const auto grant = grants.find(token);
    Account* account = grant == grants.end() ? nullptr : by_id(grant->second.account_id);
    if (grant == grants.end() || grant->second.used || account == nullptr ||
        ended_sessions.contains(grant->second.session))
      return json_reply(400, {{"code", 400},
                              {"error_code", "refresh_token_not_found"},
                              {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
    // session_answer adds to grants while it holds a reference to this entry's session; std::map
    // keeps that reference valid.
    grant->second.used = true;
    return json_reply(200, session_answer(*account, grant->second.session));
  }

  // Unlike signed_in(), this makes no expiry test of its own. Signing out the same session twice
  // gives 204 both times.
  StandInReply logout(const StandInRequest& request) {
    const auto token = bearer(request);
    const auto claims = token ? read_token(*token) : std::nullopt;
    if (!claims)
      return json_reply(401, {{"code", 401}, {"error_code", "bad_jwt"}});
    ended_sessions.insert(claims->session);
    return StandInReply{.status = 204};
  }

  StandInReply billing(const StandInRequest& request) {
    // The function takes the person's token, never the publishable key.
    if (request.header("apikey"))
      return json_reply(400, {{"error", "apikey"}});
    Account* account = signed_in(request);
    if (account == nullptr)
      return json_reply(401, {{"error", "session"}});
    // With exceptions off, bad JSON gives a discarded value that is no object, so the action stays
    // empty and the last line answers 400.
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string action = body.is_object() ? body.value("action", std::string()) : std::string();
    // Tested before the actions run, so a refused request changes nothing.
    if (!account->refuse.empty() &&
        (action == "delete_info" || action == "delete_account" || action == "delete_cancel"))
      return json_reply(403, {{"error", account->refuse}});
    if (action == "delete_info")
      return json_reply(200, {{"email", account->email},
                              {"can_wait", account->can_wait},
                              {"wait_until", optional_text(account->wait_until)},
                              {"scheduled", optional_text(account->scheduled)}});
    if (action == "delete_cancel") {
      account->scheduled.reset();
      return json_reply(200, {{"status", "kept"}, {"delete_at", nullptr}});
    }
    if (action == "delete_account") {
      const std::string when = body.value("when", std::string());
      if (when == "period_end") {
        // Both facts are needed: can_wait grants the choice, and wait_until is dereferenced below.
        if (!account->can_wait || !account->wait_until)
          return json_reply(400, {{"error", "when"}});
        account->scheduled = account->wait_until;
        return json_reply(200, {{"status", "scheduled"}, {"delete_at", *account->wait_until}});
      }
      if (when != "now")
        return json_reply(400, {{"error", "bad_request"}});
      // A copy, because erasing the entry destroys the account that the pointer, and its id, live
      // in.
      const std::string id = account->id;
      for (auto it = accounts.begin(); it != accounts.end();)
        it = it->second.id == id ? accounts.erase(it) : std::next(it);
      return json_reply(200, {{"status", "deleted"}, {"delete_at", nullptr}});
    }
    return json_reply(400, {{"error", "bad_request"}});
  }

  StandInReply service(const StandInRequest& request) {
    const std::string path = request.path();
    if (request.method != "POST")
      return json_reply(405, {{"error", "method"}});
    // Routed ahead of the key check, since billing() refuses requests that carry the key the
    // /auth/v1/ paths demand.
    if (path == "/functions/v1/billing")
      return billing(request);
    if (!path.starts_with("/auth/v1/"))
      return json_reply(404, {{"error", "not_found"}});
    // A missing header is an empty optional, which compares unequal to the key and is refused as
    // well.
    if (request.header("apikey") != options.key)
      return json_reply(401, {{"message", "No API key found in request"}});
    const Json body = Json::parse(request.body, nullptr, false);
    if (path == "/auth/v1/otp")
      return otp(body);
    if (path == "/auth/v1/verify")
      return verify(body);
    if (path == "/auth/v1/token" && query_value(request.target, "grant_type") == "refresh_token")
      return refresh(body);
    if (path == "/auth/v1/logout")
      return logout(request);
    return json_reply(404, {{"error", "not_found"}});
  }
};

AccountStandIn::AccountStandIn(Options options) : state_(std::make_unique<State>(std::move(options))) {
  service_ = std::make_unique<StandInServer>(state_->options.tls,
                                             [this](const StandInRequest& request) { return answer(request); });
  admin_ = std::make_unique<StandInServer>(StandInTls{}, [this](const StandInRequest& request) {
    // Neither null nor a discarded parse is an object, so administer() finds no fields in them and
    // does not throw on lookup.
    const Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
    const auto [status, answer] = administer(request.method, request.target, body);
    return json_reply(status, answer);
  });
}

AccountStandIn::~AccountStandIn() {
  // The servers first: their handlers use the state.
  admin_.reset();
  service_.reset();
}

std::string AccountStandIn::base() const { return service_->origin(); }
std::string AccountStandIn::admin() const { return admin_->origin(); }

// The mutex is held for the whole answer, so requests are handled one at a time and recorded in
// that order. A scripted delay is passed on in the reply instead of being waited out here under
// the lock.
StandInReply AccountStandIn::answer(const StandInRequest& request) {
  const std::lock_guard lock(state_->mutex);
  state_->requests.push_back(request);
  const std::string path = request.path();
  auto& scripts = state_->scripts;
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->path != path)
      continue;
    StandInReply reply{.status = it->status,
                       .content_type = it->content_type,
                       .body = it->body,
                       .delay = it->delay,
                       .close_without_answer = it->close};
    // With times 2 the script answers two requests and is then erased; 0 fails the first test and
    // so stays. The reply was copied before the erase. Scripts for one path are used in the order
    // they were added.
    if (it->times > 0 && --it->times == 0)
      scripts.erase(it);
    return reply;
  }
  return state_->service(request);
}

// Takes no lock up front: mailbox(), requests(), add_account() and others lock the mutex
// themselves, and a std::mutex must not be locked twice by one thread. Branches that touch the
// state directly take it on their own.
std::pair<unsigned, nlohmann::json> AccountStandIn::administer(std::string_view method, std::string_view target,
                                                               const nlohmann::json& body) {
  const std::string path(target.substr(0, target.find('?')));
  const auto text = [&body](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? std::optional(body[key].get<std::string>())
                                                                           : std::nullopt;
  };
  if (method == "GET" && path == "/mailbox") {
    const auto code = mailbox(query_value(target, "email"));
    if (!code)
      return {404, Json{{"error", "no code sent"}}};
    return {200, Json{{"code", *code}}};
  }
  if (method == "GET" && path == "/requests") {
    Json list = Json::array();
    for (const StandInRequest& request : requests()) {
      Json headers = Json::object();
      for (const auto& [name, value] : request.headers)
        headers[name] = value;
      list.push_back(
          {{"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}});
    }
    return {200, list};
  }
  if (method != "POST")
    return {405, Json{{"error", "method"}}};
  if (path == "/accounts" && text("email")) {
    add_account(*text("email"), text("id").value_or(""));
    return {200, Json::object()};
  }
  if (path == "/account" && text("email")) {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->accounts.find(*text("email"));
    if (found == state_->accounts.end())
      return {404, Json{{"error", "no such account"}}};
    State::Account& account = found->second;
    if (body.contains("can_wait"))
      account.can_wait = body["can_wait"].get<bool>();
    // A missing key leaves the fact as it was, while null or a value that is no string clears it.
    if (body.contains("wait_until"))
      account.wait_until = text("wait_until");
    if (body.contains("scheduled"))
      account.scheduled = text("scheduled");
    if (body.contains("refuse"))
      account.refuse = text("refuse").value_or("");
    return {200, Json::object()};
  }
  if (path == "/script" && text("path")) {
    script(AccountScript{.path = *text("path"),
                         .status = body.value("status", 200u),
                         .body = text("body").value_or(""),
                         .content_type = text("content_type").value_or("application/json"),
                         .delay = std::chrono::milliseconds(body.value("delay_ms", 0)),
                         .close = body.value("close", false),
                         .times = body.value("times", 1)});
    return {200, Json::object()};
  }
  if (path == "/scripts/clear") {
    const std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
    return {200, Json::object()};
  }
  if (path == "/stall") {
    stall_handshakes(body.is_object() && body.value("on", false));
    return {200, Json::object()};
  }
  if (path == "/settings" && body.is_object() && body.contains("token_ttl")) {
    const std::lock_guard lock(state_->mutex);
    state_->ttl = std::chrono::seconds(body["token_ttl"].get<std::int64_t>());
    return {200, Json::object()};
  }
  if (path == "/requests/clear") {
    clear_requests();
    return {200, Json::object()};
  }
  return {400, Json{{"error", "unknown admin request"}}};
}

// An address already known is replaced, which resets its deletion facts. Without an id the first
// one made is "00000000-0000-4000-8000-000000000001"; the counter moves on only when an id is made
// up.
void AccountStandIn::add_account(std::string_view email, std::string_view id) {
  const std::lock_guard lock(state_->mutex);
  std::string made(id);
  if (made.empty())
    made = fmt::format("00000000-0000-4000-8000-{:012}", state_->next_id++);
  state_->accounts[std::string(email)] = State::Account{.id = made, .email = std::string(email)};
}

std::optional<std::string> AccountStandIn::mailbox(std::string_view email) {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->mailbox.find(std::string(email));
  if (found == state_->mailbox.end())
    return std::nullopt;
  return found->second;
}

void AccountStandIn::script(AccountScript script) {
  const std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(std::move(script));
}

void AccountStandIn::stall_handshakes(bool stalled) { service_->stall_handshakes(stalled); }

std::vector<StandInRequest> AccountStandIn::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void AccountStandIn::clear_requests() {
  const std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

} // namespace tessalytack::stand_ins
