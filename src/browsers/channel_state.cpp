/*
 * Guards the channel's problems and the live contacts with separate locks, and moves contacts to
 * and from the library's settings as JSON. get_capture_status joins the problem and the live
 * contacts into one status. load_contacts and save_contacts work on what they are given and do not
 * touch the live copy.
 */
#include "browsers/channel_state.hpp"

#include "library_db/settings.hpp"
#include "records/json_form.hpp"

namespace tessalytack::browsers {

void ChannelState::set_server_problem(std::optional<std::string> problem) {
  const std::lock_guard lock(server_lock_);
  server_problem_ = std::move(problem);
}

// The copy is made before the lock is released, so a later change cannot reach the caller's text.
std::optional<std::string> ChannelState::server_problem() const {
  const std::lock_guard lock(server_lock_);
  return server_problem_;
}

void ChannelState::set_registration(std::optional<ChannelProblem> problem) {
  const std::lock_guard lock(registration_lock_);
  registration_ = std::move(problem);
}

std::optional<ChannelProblem> ChannelState::problem() const {
  const std::lock_guard server(server_lock_);
  if (server_problem_)
    return ChannelProblem{records::RegistrationProblem::channel, *server_problem_};
  // Taken while the server lock is still held; code that took the two in the reverse order could
  // deadlock with this.
  const std::lock_guard registration(registration_lock_);
  return registration_;
}

records::CaptureContacts load_contacts(db::Connection& connection) {
  const auto stored = library_db::read_setting(connection, kContactsSetting);
  if (!stored)
    return {};
  return records::read_capture_contacts(*stored).value_or(records::CaptureContacts{});
}

std::expected<void, db::DbError> save_contacts(const records::CaptureContacts& contacts, db::Connection& connection) {
  const auto written = library_db::write_setting(connection, kContactsSetting, records::to_json_text(contacts));
  if (!written)
    return std::unexpected(written.error());
  return {};
}

records::CaptureStatus get_capture_status(ChannelState& channel, values::UtcTime now) {
  // Both problem locks are let go before the contacts are taken.
  const std::optional<ChannelProblem> problem = channel.problem();
  // Contacts refused by the lock count as none, so without a problem the state is then `none`. The
  // lock is held until the status is built.
  auto contacts = channel.contacts();
  return capture_status(contacts ? **contacts : records::CaptureContacts{}, problem, now);
}

} // namespace tessalytack::browsers
