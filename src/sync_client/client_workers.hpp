// The two runs that come with each sync client: its event worker, which folds the connection's
// events into the live record and carries out what they ask, and its change watcher, which asks
// the client to send the library's own changes. Both end with the client. Any thread.
#pragma once

#include "sync_client/controller_shared.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tessalytack::sync_service {

struct ClientWorkers {
  std::uint64_t number = 0;
  std::shared_ptr<std::atomic<bool>> replaced;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<library_db::DbState> db;
  // The library's own change counter when the client started; none when it could not be read.
  std::optional<std::int64_t> own_counter;
};

// Starts both runs for the client whose connection borrows `run`; they hold it until its last event.
void start_client_workers(const std::shared_ptr<SyncController::Shared>& shared, std::shared_ptr<ClientRun> run,
                          ClientWorkers workers);

} // namespace tessalytack::sync_service
