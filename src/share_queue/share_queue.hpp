// The share queue: a folder of small JSON files, one per link shared with the program from
// outside, drained once after each opening of the library. Each link is saved through the
// capture save, its file deleted; a file that can never be saved moves into "rejected" (the 50
// newest kept there), and the others wait for a later drain. The drain runs on a thread of its
// own, never on the event loop; the queue's lock keeps two drains of one queue apart.
#pragma once

#include "base/clock.hpp"
#include "db/connection.hpp"
#include "library_db/db_state.hpp"
#include "records/json_form.hpp"
#include "values/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::share_queue {

// The managed state of a queue. This program registers none: whoever offers sharing registers
// one, with its folder, before the library opens.
struct Queue {
  std::filesystem::path folder;
  std::mutex lock;
};

// The content of a ".json" file of the queue.
struct SharedLink {
  std::string request_id;
  std::string url;
  std::string created_at;
  std::optional<std::string> title;
};

constexpr auto json_form(std::type_identity<SharedLink>) {
  using L = SharedLink;
  return records::record<L>("SharedLink", records::field("request_id", &L::request_id), records::field("url", &L::url),
                            records::field("created_at", &L::created_at), records::field("title", &L::title));
}

struct ReadLink {
  SharedLink link;
  values::UtcTime created_at;
};

// The link of a file's text, or the reason it is no share ("not a share: …", "created_at …: …").
[[nodiscard]] std::expected<ReadLink, std::string> read_shared_link(std::string_view text);

// What the capture save is asked for: the share's request id, address and title (none when empty
// after trimming), in no collection, with no tags, not for reading.
struct ShareRequest {
  std::string request_id;
  std::string url;
  std::optional<std::string> title;
  friend bool operator==(const ShareRequest&, const ShareRequest&) = default;
};
[[nodiscard]] ShareRequest shared_link_request(const SharedLink& link);

// Why the capture save did not save a link, as the drain acts on it.
struct SaveFailure {
  enum class Kind : std::uint8_t {
    // An invalid request or a request id that names another address: never saved.
    refused,
    // The library is busy, full or read-only: every link waits.
    library_unavailable,
    // Anything else: the link waits until it is 30 days old.
    other,
  };
  Kind kind = Kind::other;
  std::string message;
};

// What follows a saved link (its announcement), run once the library's lock is let go.
using Announce = std::move_only_function<void()>;
// The capture save of one link with the source "share", with the library's connection lock held.
using SaveLink = std::function<std::expected<Announce, SaveFailure>(db::Connection&, const ShareRequest&)>;

struct Drained {
  std::uint64_t saved = 0;
  std::uint64_t rejected = 0;
  std::uint64_t left = 0;
  // "Drained { saved: 3, rejected: 0, left: 1 }"
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Drained&, const Drained&) = default;
};

// Drains the queue once; the clock gives the ages of files and links.
[[nodiscard]] Drained drain_share_queue(Queue& queue, library_db::DbState& state, const SaveLink& save,
                                        const Clock& clock);

// The same, then the summary line when any count is not zero.
void run_share_drain(Queue& queue, library_db::DbState& state, const SaveLink& save, const Clock& clock);

// Moves the file into "rejected" with a line saying why; 1 when it was moved, else 0.
[[nodiscard]] std::uint64_t put_aside_shared_link(const Queue& queue, const std::filesystem::path& file,
                                                  std::string_view reason);

// Now minus the file's modification time; none when it cannot be read or lies in the future.
[[nodiscard]] std::optional<std::chrono::nanoseconds> file_age(const std::filesystem::path& path, const Clock& clock);

} // namespace tessalytack::share_queue
