// The account commands: signing in by an e-mailed code, who is signed in, signing out, and the
// deletion of the account. Each waits on the account service, so each runs as a network task.
#pragma once

#include "account/deletion.hpp"
#include "account/session.hpp"
#include "error/command_error.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

using AccountState = account::AccountState;

[[nodiscard]] std::expected<void, error::CommandError> send_sign_in_code(std::shared_ptr<AccountState> account,
                                                                         std::string email);
[[nodiscard]] std::expected<account::AccountView, error::CommandError>
verify_sign_in_code(std::shared_ptr<AccountState> account, std::string email, std::string code);
[[nodiscard]] std::expected<account::AccountView, error::CommandError>
get_account(std::shared_ptr<AccountState> account);
[[nodiscard]] std::expected<account::AccountView, error::CommandError> sign_out(std::shared_ptr<AccountState> account);
[[nodiscard]] std::expected<std::string, error::CommandError> send_account_code(std::shared_ptr<AccountState> account);
[[nodiscard]] std::expected<account::DeletionInfo, error::CommandError>
get_account_deletion(std::shared_ptr<AccountState> account, std::optional<std::string> code);
[[nodiscard]] std::expected<account::DeletionStatus, error::CommandError>
keep_account(std::shared_ptr<AccountState> account, std::optional<std::string> code);
[[nodiscard]] std::expected<account::DeletionStatus, error::CommandError>
delete_account(std::shared_ptr<AccountState> account, account::DeleteWhen when);
[[nodiscard]] std::expected<account::DeletionStatus, error::CommandError>
check_account_deletion(std::shared_ptr<AccountState> account);

} // namespace tessalytack::commands
