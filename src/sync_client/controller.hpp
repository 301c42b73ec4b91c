// The sync controller: the one thread that decides whether a sync client runs, starts it over the
// relay connection with the account's token, and stops it when sync is turned off, the account or
// the library changes, a hold waits for the person, or the client ended. Each client comes with
// its event worker and its change watcher (threads of their own that end with it). Woken by the
// commands, the library's opening and replacement, and the credential step.
#pragma once

#include "account/session.hpp"
#include "commands/app.hpp"
#include "sync_service/sync_state.hpp"
#include "sync_service/sync_status.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

class SyncController {
public:
  // Starts the controller's thread; the first pass follows at once.
  [[nodiscard]] static std::unique_ptr<SyncController> start(ControllerParts parts);
  // Stops the running client and ends the thread.
  ~SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  struct Shared;

private:
  explicit SyncController(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

} // namespace tessalytack::sync_service
