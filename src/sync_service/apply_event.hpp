// How the sync worker folds one event of a running client into the live record: what changes,
// which line is logged, and what is left to do once the live lock is let go. The caller holds the
// live lock; pure apart from the log append, which never waits.
#pragma once

#include "sync_service/client_events.hpp"

#include <variant>
#include <vector>

namespace tessalytack::sync_service {

struct WorkerAction {
  struct ReadChanges {
    ChangeSummary summary;
    friend bool operator==(const ReadChanges&, const ReadChanges&) = default;
  };
  struct PairWithHub {
    friend bool operator==(const PairWithHub&, const PairWithHub&) = default;
  };
  struct WriteSettings {
    friend bool operator==(const WriteSettings&, const WriteSettings&) = default;
  };
  struct WriteNotices {
    friend bool operator==(const WriteNotices&, const WriteNotices&) = default;
  };
  struct WriteDeviceFacts {
    friend bool operator==(const WriteDeviceFacts&, const WriteDeviceFacts&) = default;
  };
  std::variant<ReadChanges, PairWithHub, WriteSettings, WriteNotices, WriteDeviceFacts> action;
  friend bool operator==(const WorkerAction&, const WorkerAction&) = default;
};

// Completed syncs rewrite "sync.json", and each device's synced facts its file, at most this often.
inline constexpr std::chrono::seconds kFactsWriteSpacing{60};

// Above this many changed bookmarks the page reloads everything instead of being sent each one.
inline constexpr std::size_t kMostAnnouncedBookmarks = 200;

enum class BookmarkAnnouncement : std::uint8_t { None, LoadAndAnnounce, InvalidateLibrary };

// What the page is told of the bookmarks a batch changed, and whether the feeds are read again.
[[nodiscard]] BookmarkAnnouncement bookmark_announcement(const ChangeSummary& summary);
[[nodiscard]] bool rereads_feeds(const ChangeSummary& summary);

// `now` stamps every change and line.
[[nodiscard]] std::vector<WorkerAction> apply_session_event(LiveSyncState& live, const ServiceEvent& event,
                                                            UtcClockTime now);

// The error a failed pairing or hub change leaves; none where the error stays as it was.
[[nodiscard]] std::optional<SyncErrorCode> pair_failure_error(const PairFailure& failure);
[[nodiscard]] SyncErrorCode hub_change_error(HubChangeFailure failure);

} // namespace tessalytack::sync_service
