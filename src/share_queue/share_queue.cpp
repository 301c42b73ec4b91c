/*
 * Moves shared links from a queue folder into the library, one JSON file per link. A drain holds
 * the queue's lock throughout, clears out old temporary files, parses the .json files, then saves
 * the links oldest first through the given callback. A saved link's file is deleted, an unusable
 * or refused one is moved to "rejected", and one that may still succeed stays for a later drain.
 * Drained counts these outcomes.
 */
#include "share_queue/share_queue.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "records/json_document.hpp"
#include "values/rfc3339.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tessalytack::share_queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTemporaryAge = 3600s;
// Thirty days of 86,400 seconds.
constexpr auto kGiveUpAge = std::chrono::seconds(2'592'000);
constexpr std::size_t kRejectedKept = 50;

struct Pending {
  fs::path path;
  ReadLink link;
};

std::optional<UtcClockTime> modified_at(const fs::path& path) {
  struct stat status {};
  // lstat reads the entry itself, so a symbolic link gives its own time and not its target's.
  if (::lstat(path.c_str(), &status) != 0)
    return std::nullopt;
  return UtcClockTime(std::chrono::duration_cast<UtcClockTime::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Keeps the 50 newest files of "rejected"; equal times go by name, the greater name first.
void prune_rejected(const fs::path& rejected) {
  // A rename leaves the modification time alone, so newest means last written, not last rejected.
  std::error_code error;
  fs::directory_iterator listing(rejected, error);
  if (error)
    return;
  std::vector<std::pair<UtcClockTime, fs::path>> entries;
  for (const fs::directory_entry& entry : listing)
    if (const auto time = modified_at(entry.path()))
      entries.emplace_back(*time, entry.path());
  if (entries.size() <= kRejectedKept)
    return;
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  // With 52 entries, those at 50 and 51 go. Files whose time could not be read are not in the list
  // and stay.
  for (std::size_t i = kRejectedKept; i < entries.size(); ++i)
    fs::remove(entries[i].second, error);
}

} // namespace

std::string Drained::text() const {
  return fmt::format("Drained {{ saved: {}, rejected: {}, left: {} }}", saved, rejected, left);
}

std::expected<ReadLink, std::string> read_shared_link(std::string_view text) {
  auto link = records::read_json_text<SharedLink>(text, records::RepeatedKeys::as_record_says);
  if (!link)
    return std::unexpected("not a share: " + link.error().message);
  const auto created = values::parse_rfc3339(link->created_at);
  if (!created)
    return std::unexpected("created_at " + link->created_at + ": not an RFC 3339 date and time");
  return ReadLink{.link = std::move(*link), .created_at = *created};
}

ShareRequest shared_link_request(const SharedLink& link) {
  std::optional<std::string> title;
  // Only the test trims: a title of nothing but white space counts as none, while " A " is passed
  // on with its spaces.
  if (link.title && !values::trim_white_space(*link.title).empty())
    title = link.title;
  return {.request_id = link.request_id, .url = link.url, .title = std::move(title)};
}

std::optional<std::chrono::nanoseconds> file_age(const fs::path& path, const Clock& clock) {
  const auto modified = modified_at(path);
  if (!modified)
    return std::nullopt;
  const auto age = clock.utc_now() - *modified;
  // A modification time ahead of the clock gives no age, so the drain keeps such a temporary file.
  if (age < UtcClockTime::duration::zero())
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

// Returns what to add to the rejected count: 1 once the file has moved, 0 if it has not.
std::uint64_t put_aside_shared_link(const Queue& queue, const fs::path& file, std::string_view reason) {
  diag("Tessaly Tack: the shared link {} is put aside: {}", file.string(), reason);
  if (!file.has_filename())
    return 0;
  const fs::path rejected = queue.folder / "rejected";
  const fs::path target = rejected / file.filename();
  std::error_code error;
  // An earlier file of the same name gives way. A failure here is not looked at, since the next
  // call resets the error.
  fs::remove(target, error);
  fs::create_directories(rejected, error);
  if (error) {
    diag("Tessaly Tack: cannot put the shared link aside: {}", IoError{error, rejected}.describe());
    return 0;
  }
  if (::rename(file.c_str(), target.c_str()) != 0) {
    diag("Tessaly Tack: cannot put the shared link aside: {}", IoError::at(file).describe());
    return 0;
  }
  prune_rejected(rejected);
  return 1;
}

Drained drain_share_queue(Queue& queue, library_db::DbState& state, const SaveLink& save, const Clock& clock) {
  const std::lock_guard whole_drain(queue.lock);
  Drained drained;
  std::error_code error;
  fs::directory_iterator listing(queue.folder, error);
  if (error)
    return drained;
  std::vector<Pending> pending;
  for (auto entry = listing; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error)
      break;
    const fs::path path = entry->path();
    const fs::path extension = path.extension();
    if (extension == ".tmp") {
      if (const auto age = file_age(path, clock); age && *age > kTemporaryAge)
        fs::remove(path, error);
      error.clear();
      continue;
    }
    // is_regular_file follows symbolic links, so a link to a regular file needs the second test.
    if (extension != ".json" || !entry->is_regular_file(error) || entry->is_symlink(error))
      continue;
    auto text = files::read(path);
    if (!text) {
      diag("Tessaly Tack: cannot read the shared link {}: {}", path.string(), text.error().describe());
      ++drained.left;
      continue;
    }
    auto link = read_shared_link(*text);
    if (!link) {
      drained.rejected += put_aside_shared_link(queue, path, link.error());
      continue;
    }
    pending.push_back({path, std::move(*link)});
  }
  // The order uses created_at from the file's contents, not the file's own time; equal times go by
  // path.
  std::ranges::sort(pending, [](const Pending& a, const Pending& b) {
    return a.link.created_at != b.link.created_at ? a.link.created_at < b.link.created_at : a.path < b.path;
  });
  for (std::size_t at = 0; at < pending.size(); ++at) {
    const Pending& each = pending[at];
    std::expected<Announce, SaveFailure> saved = std::unexpected(SaveFailure{});
    {
      // The block gives up the connection before the announcement and the file work.
      auto connection = state.conn();
      if (!connection) {
        // This link and those after it wait: with 5 pending and a failure at index 2, left grows
        // by 3.
        drained.left += pending.size() - at;
        break;
      }
      saved = save(**connection, shared_link_request(each.link.link));
    }
    // The file is deleted only after a successful save. If the process stops in between, the next
    // drain sends the link again with the same request_id.
    if (saved) {
      if (*saved)
        (*saved)();
      ++drained.saved;
      if (::unlink(each.path.c_str()) != 0)
        diag("Tessaly Tack: cannot delete the shared link {}: {}", each.path.string(),
             IoError::at(each.path).describe());
      continue;
    }
    const SaveFailure& failure = saved.error();
    if (failure.kind == SaveFailure::Kind::refused) {
      drained.rejected += put_aside_shared_link(queue, each.path, failure.message);
      continue;
    }
    // Tested before the age limit, so that an old link is not given up because the library is
    // unavailable.
    if (failure.kind == SaveFailure::Kind::library_unavailable) {
      diag("Tessaly Tack: the shared links wait: {}", failure.message);
      drained.left += pending.size() - at;
      break;
    }
    // Exactly 30 days, or a time in the future, still waits.
    if (clock.utc_now() - each.link.created_at > kGiveUpAge) {
      drained.rejected += put_aside_shared_link(queue, each.path, failure.message);
      continue;
    }
    // Other failures hold up only this link; the loop goes on to the next.
    diag("Tessaly Tack: the shared link {} waits: {}", each.path.string(), failure.message);
    ++drained.left;
  }
  return drained;
}

void run_share_drain(Queue& queue, library_db::DbState& state, const SaveLink& save, const Clock& clock) {
  const Drained drained = drain_share_queue(queue, state, save, clock);
  // A drain that found nothing to count logs no summary.
  if (drained.saved != 0 || drained.rejected != 0 || drained.left != 0)
    diag("Tessaly Tack: shared links: {}", drained.text());
}

} // namespace tessalytack::share_queue
