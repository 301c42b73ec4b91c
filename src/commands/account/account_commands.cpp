/*
 * Passes each account call on to the shared AccountState or to the functions of `account`, and
 * hands their errors back unchanged. Sending a code is the one command that judges its input here.
 * Signing in and signing out change the state first and read the view from it afterwards, so the
 * answer shows the account as it stands after the change.
 */
#include "commands/account/account_commands.hpp"

#include "shell/feedback.hpp"
#include "values/white_space.hpp"

namespace tessalytack::commands {

using error::CommandError;

std::expected<void, CommandError> send_sign_in_code(std::shared_ptr<AccountState> account, std::string email) {
  // Check and request both use the trimmed text, so blanks around a pasted address neither fail
  // the check nor go out with the request.
  const std::string_view trimmed = values::trim_white_space(email);
  if (!shell::looks_like_email(trimmed))
    return std::unexpected(error::command_error_new(
        error::ErrorCode::invalid_request, error::ErrorDetail::invalid_email, "The email address does not look right"));
  return account->request_sign_in_code(trimmed);
}

std::expected<account::AccountView, CommandError> verify_sign_in_code(std::shared_ptr<AccountState> account,
                                                                      std::string email, std::string code) {
  // TRY returns a refusal at once, so a view is answered only after a sign-in that worked.
  TRY(account->sign_in_with_code(email, code));
  return account::account_view(*account);
}

std::expected<account::AccountView, CommandError> get_account(std::shared_ptr<AccountState> account) {
  return account::account_view(*account);
}

std::expected<account::AccountView, CommandError> sign_out(std::shared_ptr<AccountState> account) {
  TRY(account->sign_out_session());
  return account::account_view(*account);
}

std::expected<std::string, CommandError> send_account_code(std::shared_ptr<AccountState> account) {
  return account->send_code_to_account();
}

std::expected<account::DeletionInfo, CommandError> get_account_deletion(std::shared_ptr<AccountState> account,
                                                                        std::optional<std::string> code) {
  // An absent code is handed on as absent; no default is put in its place.
  return account::get_account_deletion(*account, code);
}

std::expected<account::DeletionStatus, CommandError> keep_account(std::shared_ptr<AccountState> account,
                                                                  std::optional<std::string> code) {
  return account::keep_account(*account, code);
}

std::expected<account::DeletionStatus, CommandError> delete_account(std::shared_ptr<AccountState> account,
                                                                    account::DeleteWhen when) {
  return account::delete_account(*account, when);
}

std::expected<account::DeletionStatus, CommandError> check_account_deletion(std::shared_ptr<AccountState> account) {
  return account::check_account_deletion(*account);
}

} // namespace tessalytack::commands
