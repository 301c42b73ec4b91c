// The sync commands of the page: turning sync on and off, the status, the notices, and the
// device requests handed to the running sync client. Each answers the sync status it leaves (and
// sends it as "sync-status", except get_sync_status). They write small files and take the sync
// state's locks, so they run as tasks, never on the thread that delivers calls.
#pragma once

#include "account/session.hpp"
#include "commands/app.hpp"
#include "commands/shell_port.hpp"
#include "error/command_error.hpp"
#include "sync_service/sync_state.hpp"
#include "sync_service/sync_status.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

using SyncState = sync_service::SyncState;
using SyncContext = sync_service::SyncContext;
using SyncAnswer = std::expected<events::Json, error::CommandError>;

[[nodiscard]] SyncAnswer get_sync_status(const App& app, std::shared_ptr<SyncState> sync,
                                         std::shared_ptr<SyncContext> context);
[[nodiscard]] SyncAnswer enable_sync(const App& app, std::shared_ptr<SyncState> sync,
                                     std::shared_ptr<SyncContext> context, std::optional<std::string> name);
[[nodiscard]] SyncAnswer disable_sync(const App& app, std::shared_ptr<SyncState> sync,
                                      std::shared_ptr<SyncContext> context);
[[nodiscard]] SyncAnswer approve_device(const App& app, std::shared_ptr<SyncState> sync,
                                        std::shared_ptr<SyncContext> context, std::string device);
[[nodiscard]] SyncAnswer reject_device(const App& app, std::shared_ptr<SyncState> sync,
                                       std::shared_ptr<SyncContext> context, std::string device);
[[nodiscard]] SyncAnswer remove_device(const App& app, std::shared_ptr<SyncState> sync,
                                       std::shared_ptr<SyncContext> context, std::string device);
[[nodiscard]] SyncAnswer rename_device(const App& app, std::shared_ptr<SyncState> sync,
                                       std::shared_ptr<SyncContext> context, std::string device, std::string name);
[[nodiscard]] SyncAnswer request_main(const App& app, std::shared_ptr<SyncState> sync,
                                      std::shared_ptr<SyncContext> context);
[[nodiscard]] SyncAnswer answer_main_request(const App& app, std::shared_ptr<SyncState> sync,
                                             std::shared_ptr<SyncContext> context, bool allow);
[[nodiscard]] SyncAnswer join_sync_again(const App& app, std::shared_ptr<SyncState> sync,
                                         std::shared_ptr<SyncContext> context);
[[nodiscard]] SyncAnswer sync_now(const App& app, std::shared_ptr<SyncState> sync,
                                  std::shared_ptr<SyncContext> context);
[[nodiscard]] SyncAnswer dismiss_sync_notice(const App& app, std::shared_ptr<SyncState> sync,
                                             std::shared_ptr<SyncContext> context, std::string id);

// Which device is the account's main computer, as the relay's account endpoint answers.
[[nodiscard]] SyncAnswer get_sync_account(const App& app, std::shared_ptr<SyncState> sync,
                                          std::shared_ptr<SyncContext> context,
                                          std::shared_ptr<account::AccountState> account);

// Starting over: a code e-mailed to the signed-in address, then the fresh sign-in it gives sent
// to the running client, or kept 540 seconds for the next one.
[[nodiscard]] std::expected<std::string, error::CommandError>
send_start_over_code(std::shared_ptr<account::AccountState> account);
[[nodiscard]] SyncAnswer start_over(const App& app, std::shared_ptr<SyncState> sync,
                                    std::shared_ptr<SyncContext> context,
                                    std::shared_ptr<account::AccountState> account, std::string code);

// The sync report as text, for the clipboard; and the sync log shown in the file manager (its
// folder opened while there is no log yet).
[[nodiscard]] std::expected<std::string, error::CommandError>
copy_sync_report(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context);
[[nodiscard]] std::expected<void, error::CommandError> reveal_sync_log(std::shared_ptr<SyncState> sync,
                                                                       std::shared_ptr<ShellPort> shell);

// The body of disable_sync, which the account deletion runs too.
[[nodiscard]] SyncAnswer turn_sync_off(const App& app, const std::shared_ptr<SyncState>& sync,
                                       const SyncContext& context);

} // namespace tessalytack::commands
