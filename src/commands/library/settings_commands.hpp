// The bodies of the settings commands of the settings screen: the four settings it shows, read in
// one hold of the lock, and the two reading switches. Blocking pool only, with the connection
// lock held.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessalytack::commands {

struct AppSettings {
  bool close_to_tray = true;
  bool reading_mark_at_end = true;
  bool reading_save_offline = false;
  std::uint32_t feeds_refresh_minutes = 60;
};

constexpr auto json_form(std::type_identity<AppSettings>) {
  using records::field;
  using S = AppSettings;
  return records::record<S>("AppSettings", field("close_to_tray", &S::close_to_tray),
                            field("reading_mark_at_end", &S::reading_mark_at_end),
                            field("reading_save_offline", &S::reading_save_offline),
                            field("feeds_refresh_minutes", &S::feeds_refresh_minutes));
}

// Fails only when `close_to_tray` cannot be read, a missing row included: the first schema
// migration stores it, so a library without it is not one this program made. The other three
// fall back to their defaults.
[[nodiscard]] BodyResult get_app_settings(db::Connection& connection);

[[nodiscard]] BodyResult set_reading_mark_at_end(db::Connection& connection, bool enabled);
[[nodiscard]] BodyResult set_reading_save_offline(db::Connection& connection, bool enabled);

} // namespace tessalytack::commands
