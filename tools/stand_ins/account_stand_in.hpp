// A stand-in for the hosted account service, for tests and developers: sign-in codes go to a
// mailbox instead of an e-mail, sessions are tokens signed with the stand-ins' shared secret,
// and the account function answers the deletion actions. Every request is recorded; answers can
// be scripted per path (any status and body, a delay, a close without answer) and handshakes
// stalled. It serves https (or plain http) on 127.0.0.1, and an admin port in plain http:
//
//   POST /accounts {"email", "id"?}        a known address (id made up when not given)
//   POST /account {"email", "can_wait"?, "wait_until"?, "scheduled"?, "refuse"?}
//                                          the deletion facts of an account; "refuse" is the
//                                          function's error word ("fresh", "review") or null
//   GET  /mailbox?email=…                  {"code": "123456"}, 404 before any code
//   POST /script {"path", "status"?, "body"?, "content_type"?, "delay_ms"?, "close"?, "times"?}
//                                          the next `times` requests to the path (1; 0: all of
//                                          them until cleared) get this answer
//   POST /scripts/clear, POST /stall {"on"}, POST /settings {"token_ttl"}
//   GET  /requests                         [{"method", "target", "headers", "body"}], in order
//   POST /requests/clear
//
// Any thread.
#pragma once

#include "tools/stand_ins/stand_in_server.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::stand_ins {

// The publishable key the stand-in expects unless told another: 46 characters, as the real one.
inline constexpr std::string_view kStandInKey = "stand-in-publishable-key-for-tests-0123456789a";

struct AccountScript {
  std::string path{};
  unsigned status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool close = false;
  // 0: every request until the scripts are cleared.
  int times = 1;
};

class AccountStandIn {
public:
  struct Options {
    StandInTls tls{};
    std::string key = std::string(kStandInKey);
    std::chrono::seconds token_ttl{3600};
  };

  explicit AccountStandIn(Options options);
  ~AccountStandIn();
  AccountStandIn(const AccountStandIn&) = delete;
  AccountStandIn& operator=(const AccountStandIn&) = delete;

  // The service's base address and the admin port's.
  [[nodiscard]] std::string base() const;
  [[nodiscard]] std::string admin() const;

  // What the admin port does, for tests in the same process: the method, the path with its query,
  // and the body; the answer's status and body.
  [[nodiscard]] std::pair<unsigned, nlohmann::json> administer(std::string_view method, std::string_view target,
                                                               const nlohmann::json& body);

  void add_account(std::string_view email, std::string_view id = {});
  [[nodiscard]] std::optional<std::string> mailbox(std::string_view email);
  void script(AccountScript script);
  void stall_handshakes(bool stalled);
  [[nodiscard]] std::vector<StandInRequest> requests() const;
  void clear_requests();

private:
  struct State;
  StandInReply answer(const StandInRequest& request);

  std::unique_ptr<State> state_;
  std::unique_ptr<StandInServer> service_;
  std::unique_ptr<StandInServer> admin_;
};

} // namespace tessalytack::stand_ins
