// The capture channel's state, one per program: the live copy of the browser contacts, the capture
// server's last start failure and the last automatic registration's problem, each behind its own
// lock; and the contacts' stored copy in the setting "capture_connections". Any thread. Lock order:
// the server problem, then the registration; the contacts only after both are let go.
#pragma once

#include "base/guarded.hpp"
#include "browsers/capture_status.hpp"
#include "db/connection.hpp"
#include "records/companion.hpp"
#include "values/timestamp.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace tessalytack::browsers {

inline constexpr std::string_view kContactsSetting = "capture_connections";

class ChannelState {
public:
  // The live contacts; the extension handler is their one writer while it holds them. Refused
  // when an earlier holder failed inside.
  [[nodiscard]] std::expected<Locked<records::CaptureContacts>, PoisonedLock> contacts() { return contacts_.lock(); }

  // Absent while the capture server runs; else why its last start failed.
  void set_server_problem(std::optional<std::string> problem);
  [[nodiscard]] std::optional<std::string> server_problem() const;

  // Absent, or the problem of the last automatic registration of the native-messaging host.
  void set_registration(std::optional<ChannelProblem> problem);

  // The server's problem when it has one, else the registration's.
  [[nodiscard]] std::optional<ChannelProblem> problem() const;

private:
  mutable std::mutex server_lock_;
  std::optional<std::string> server_problem_; // guarded by server_lock_
  mutable std::mutex registration_lock_;
  std::optional<ChannelProblem> registration_; // guarded by registration_lock_
  Guarded<records::CaptureContacts> contacts_;
};

// The stored contacts; a missing, unreadable or damaged setting reads as none (it is overwritten
// at the next save). Blocking pool, with the connection lock held.
[[nodiscard]] records::CaptureContacts load_contacts(db::Connection& connection);

// Writes the whole record as compact JSON under kContactsSetting. Blocking pool, with the
// connection lock held.
[[nodiscard]] std::expected<void, db::DbError> save_contacts(const records::CaptureContacts& contacts,
                                                             db::Connection& connection);

// The status at `now`: the problem first, then the contacts. Never fails.
[[nodiscard]] records::CaptureStatus get_capture_status(ChannelState& channel, values::UtcTime now);

} // namespace tessalytack::browsers
