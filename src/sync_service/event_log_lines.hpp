// The short lines the sync worker leaves in the sync log and in the live record's ring for each
// event a client reports, and the rules that keep peer-given and failure texts out of them
// (only short fixed words, counts and 8-digit ids reach the log). Pure; any thread.
#pragma once

#include "sync_service/client_events.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

inline constexpr std::size_t kRecentLines = 40;

// A connection failure's text reduced to one or two words ("dns", "http 503", "other").
[[nodiscard]] std::string error_words(std::string_view text);
// A peer's short word (close reason, platform): itself when 1 to 32 of a-z, 0-9 and "_", else
// "other"; empty stays empty.
[[nodiscard]] std::string short_peer_word(std::string_view text);
// A program version: itself when at most 32 of letters, digits, "-" and "."; else "other".
[[nodiscard]] std::string version_word(std::string_view text);

[[nodiscard]] std::string stop_reason_name(StopReason reason);
[[nodiscard]] std::string pair_failure_name(const PairFailure& failure);
[[nodiscard]] std::string client_error_detail(const ClientError& error);
// "directory: 2 active, 0 pending, 1 removed, 1 online, hub aaaaaaaa, this device Active".
[[nodiscard]] std::string directory_line(const DirectoryUpdated& directory, const std::optional<Uuid>& this_device);

// The line an event leaves, none for the events that leave none. Directory lines and the
// Syncing-to-Syncing rule depend on the record, which the caller checks; `old_phase` is the phase
// before the event.
[[nodiscard]] std::optional<std::string> event_line(const ServiceEvent& event,
                                                    const std::optional<ConnectionPhase>& old_phase,
                                                    const std::optional<Uuid>& this_device);

// Appends the line to the sync log (when the record has one) and to the ring of recent lines.
// The caller holds the live lock.
void record_log_line(LiveSyncState& live, UtcClockTime time, std::string_view text);

} // namespace tessalytack::sync_service
