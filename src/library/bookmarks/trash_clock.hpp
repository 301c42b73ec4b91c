// The trash clock: the housekeeping chore that deletes for good what has been in the trash for
// 30 days, once a full day of counted time has passed since its first look or its last long gap.
// Its whole state is two settings, so it survives restarts. Lifecycle worker, with the connection
// lock held.
#pragma once

#include "db/connection.hpp"
#include "library/bookmarks/trash.hpp"
#include "values/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace tessalytack::library {

inline constexpr std::string_view kTrashClockLooked = "trash_clock_looked";
inline constexpr std::string_view kTrashClockWaitMs = "trash_clock_wait_ms";

inline constexpr std::int64_t kTrashClockFullWaitMs = 86'400'000;
// A longer gap between two looks (the machine was off, say) does not count and starts the full
// wait again, so a person back from a break gets a day to look at the trash first.
inline constexpr std::chrono::seconds kTrashClockLongestGap{172'800};
inline constexpr std::chrono::seconds kTrashKeptFor{2'592'000};

// Looks at `now`: counts the time since the last look, stores the look, and purges what was
// trashed kTrashKeptFor or more before `now` when the wait has run out. A setting that is
// missing, unreadable or malformed makes this a first look, which never purges. Answers the
// purged bookmarks, or none when the clock did not purge.
[[nodiscard]] std::expected<std::vector<PurgedBookmark>, db::DbError>
trash_clock(db::Connection& connection, values::UtcTime now, library_db::CommitEffects& effects);

// The strict timestamp text form, "YYYY-MM-DDTHH:MM:SS.mmmZ"; none for anything else.
[[nodiscard]] std::optional<values::UtcTime> parse_timestamp(std::string_view text);

} // namespace tessalytack::library
