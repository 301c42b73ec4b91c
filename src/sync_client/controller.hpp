// The sync controller: the one thread that decides whether a sync client runs, starts it over the
// relay connection with the account's token, and stops it when sync is turned off, the account or
// the library changes, a hold waits for the person, or the client ended. Its passes, and each
// client's event worker and change watcher (which end with the client), are runs of the job
// skeleton: no thread of their own waits for them. Woken by the commands, the library's opening
// and replacement, and the credential step.
#pragma once

#include "account/session.hpp"
#include "commands/app.hpp"
#include "sync_service/sync_state.hpp"
#include "sync_service/sync_status.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

// The account id inside an access token: the "sub" text of its second, base64url segment.
[[nodiscard]] std::optional<std::string> token_subject(std::string_view token);

struct ControllerParts {
  std::shared_ptr<SyncState> sync;
  std::shared_ptr<SyncContext> context;
  std::shared_ptr<account::AccountState> account;
  // The page's handle: events, the managed states (the database state once open), the runtime.
  const commands::App* app = nullptr;
};

class PassLoop;

class SyncController {
public:
  // Starts the controller's run; the first pass follows at once.
  [[nodiscard]] static std::unique_ptr<SyncController> start(ControllerParts parts);
  // Ends the controller's run after the pass under way, then stops the running client and waits
  // a few seconds at most for its connection's end.
  ~SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  struct Shared;

private:
  explicit SyncController(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<PassLoop> loop_;
};

} // namespace tessalytack::sync_service
