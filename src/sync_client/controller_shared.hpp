// What the sync controller shares with the runs it starts: its parts and the coordinators that
// count its runs, and what one client's connection borrows. Any thread.
#pragma once

#include "jobs/coordinator.hpp"
#include "sync/net/reconnect.hpp"
#include "sync_client/controller.hpp"
#include "sync_service/key_file.hpp"
#include "sync_service/sync_library.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace tessalytack::sync_service {

struct SyncController::Shared {
  ControllerParts parts;
  std::atomic<bool> stopping{false};
  // The controller's run, and each client's event worker and change watcher, until they are gone.
  jobs::Coordinator loop_runs;
  jobs::Coordinator client_runs;

  SyncState& sync() const { return *parts.sync; }
  const commands::App& app() const { return *parts.app; }
  io::Runtime& runtime() const { return app().runtime(); }
  const Clock& clock() const { return *parts.context->clock; }
  std::shared_ptr<library_db::DbState> library() const { return app().states().find<library_db::DbState>(); }
  SyncSurroundings surroundings() const {
    return {.state = parts.sync,
            .service_address = parts.context->service_address,
            .app_version = parts.context->app_version,
            .clock = parts.context->clock,
            .events = &app().sink(),
            .library = [this] { return library(); }};
  }
  events::Json emit_status() const { return emit_sync_status(surroundings()); }
  [[nodiscard]] jobs::Coordinator::Ticket client_ticket() { return client_runs.hold(client_runs.lock()); }
};

// The credential step of one client's connection, run on the blocking pool.
class AccountCredentials final : public sync::net::CredentialSource {
public:
  AccountCredentials(std::shared_ptr<SyncController::Shared> shared, std::string account)
      : shared_(std::move(shared)), account_(std::move(account)) {}

  boost::asio::awaitable<std::expected<std::string, std::string>> token(bool renew) override;

private:
  std::shared_ptr<SyncController::Shared> shared_;
  std::string account_;
};

// Everything one client's connection borrows, kept until its connection reported the end.
struct ClientRun {
  ClientRun(std::shared_ptr<SyncController::Shared> owner, sync::SessionConfig config,
            std::shared_ptr<library_db::DbState> db, Uuid replica, std::shared_ptr<std::atomic<bool>> replaced,
            KeyFileLink key_file)
      : account(config.account), session(sync::session_new(std::move(config), sync::crypto::system_random())),
        store(std::move(db), replica, std::move(replaced), std::move(key_file)),
        credentials(std::move(owner), account) {}

  const std::string account;
  sync::SyncSession session;
  SyncLibrary store;
  sync::net::SharedSession shared{.mutex = {}, .session = session, .store = store};
  AccountCredentials credentials;
  const std::shared_ptr<sync::net::RequestQueue> requests = std::make_shared<sync::net::RequestQueue>();
  const std::shared_ptr<sync::net::EventQueue> events = std::make_shared<sync::net::EventQueue>();
};

} // namespace tessalytack::sync_service
