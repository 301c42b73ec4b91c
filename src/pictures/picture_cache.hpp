// The picture cache: small local copies of the pictures the interface shows beside bookmarks and
// posts, in the folder "thumbs" beside the library, one file per source address named by the
// SHA-256 of the address. An address that gave no usable picture leaves a small marker for a
// while so that it is not fetched again at once. The cache reads the library and the feed cache
// through read-only connections of its own, so picture work never waits on the library's lock.
// The file and database functions block; call them off the io threads. Any thread.
#pragma once

#include "base/clock.hpp"
#include "db/connection.hpp"
#include "net/fetch_limits.hpp"
#include "net/page_client.hpp"
#include "pictures/picture_cache_wakeup.hpp"
#include "pictures/picture_types.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace tessalytack::pictures {

// Which stored address a picture stands for.
struct BookmarkImage {
  std::int64_t id = 0;
};
struct BookmarkIcon {
  std::int64_t id = 0;
};
struct PostThumb {
  std::int64_t id = 0;
};
struct FeedIcon {
  std::string key; // is_plain_key
};
using PictureRequest = std::variant<BookmarkImage, BookmarkIcon, PostThumb, FeedIcon>;

[[nodiscard]] PictureKind picture_request_kind(const PictureRequest& request);

// 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
[[nodiscard]] bool is_plain_key(std::string_view key);

enum class MissReason { Plain, Timeout, Refused };

struct PictureFound {
  std::filesystem::path path;
  PictureFormat format = PictureFormat::Png;
  bool operator==(const PictureFound&) const = default;
};
struct PictureMissed {
  MissReason reason = MissReason::Plain;
  bool operator==(const PictureMissed&) const = default;
};
struct NothingCached {
  bool operator==(const NothingCached&) const = default;
};
using CachedPicture = std::variant<PictureFound, PictureMissed, NothingCached>;

// What a finished build hands to the store.
struct FetchedPicture {
  std::vector<std::uint8_t> bytes;
  PictureFormat format = PictureFormat::Png;
};
struct UnrecordedFailure {};
using FetchResult = std::variant<FetchedPicture, PictureMissed, UnrecordedFailure>;

struct PictureRefused {
  bool operator==(const PictureRefused&) const = default;
};
struct PictureUnavailable {
  bool operator==(const PictureUnavailable&) const = default;
};
using PictureOutcome = std::variant<PictureFound, PictureRefused, PictureUnavailable>;

struct PictureFile {
  std::filesystem::path path;
  std::string name;
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
};

struct SweepReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t picture_cache_size_cap = 1073741824;
inline constexpr std::uint64_t picture_cache_size_goal = 966367639;

// The cache key of an address: its bytes exactly as stored, hashed.
[[nodiscard]] std::string picture_key(std::string_view address);

// "thumbs" in the library's folder.
[[nodiscard]] std::filesystem::path thumbs_folder(const std::filesystem::path& library_folder);

// folder / first two characters of the key / KEY[.icon].ENDING
[[nodiscard]] std::filesystem::path picture_file_name(const std::filesystem::path& folder, std::string_view key,
                                                      PictureKind kind, std::string_view ending);

struct PictureFileName {
  std::string key;
  std::string ending; // "png", "jpg", "miss", "icon.png", "icon.svg" or "icon.miss"
};
// The key and ending of a cache file's name; nothing for a name that is not the cache's.
[[nodiscard]] std::optional<PictureFileName> parse_picture_file_name(std::string_view name);

using PictureClock = std::chrono::system_clock;

[[nodiscard]] CachedPicture lookup_cached_picture(const std::filesystem::path& folder, std::string_view key,
                                                  PictureKind kind, PictureClock::time_point now);

// A found picture's content, read in the same step as the lookup.
struct PictureBytes {
  std::string bytes;
  PictureFormat format = PictureFormat::Png;
};
// The picture file is there but could not be read.
struct UnreadPicture {};
using CachedPictureBytes = std::variant<PictureBytes, PictureMissed, NothingCached, UnreadPicture>;

// The whole content of a picture file; none when it cannot be read, is empty, or is not a regular
// file reached through no symbolic link below the cache folder.
[[nodiscard]] std::optional<std::string> read_picture_file(const std::filesystem::path& path);

// The lookup above, with the found file read at once: the answer of a cached picture request.
[[nodiscard]] CachedPictureBytes read_cached_picture(const std::filesystem::path& folder, std::string_view key,
                                                     PictureKind kind, PictureClock::time_point now);

[[nodiscard]] PictureOutcome store_fetch_result(const std::filesystem::path& folder, std::string_view key,
                                                PictureKind kind, const FetchResult& result);

// Written under a temporary name in the same folder and renamed into place, so that a reader
// sees the old file, the new one or none. Nothing is flushed to the disk: the cache can be
// fetched again.
[[nodiscard]] std::expected<void, std::error_code> write_picture_file(const std::filesystem::path& path,
                                                                      std::span<const std::uint8_t> bytes);

// The files one level inside the subfolders of `folder`; nothing for an unreadable folder.
[[nodiscard]] std::vector<PictureFile> list_picture_files(const std::filesystem::path& folder);

[[nodiscard]] std::expected<std::vector<std::string>, db::DbError> bookmark_picture_urls(db::Connection& library);
[[nodiscard]] std::expected<std::vector<std::string>, db::DbError> feed_picture_urls(db::Connection& feeds);

using PauseClock = std::chrono::steady_clock;

class PictureCache {
public:
  // `feed_file` none: the feed cache has no file, so feed pictures have no source and the cache
  // is never swept (nothing would say which of its pictures are still in use).
  // Pictures are fetched under `limits` (the picture limits, less strict only in tests).
  PictureCache(std::filesystem::path folder, std::filesystem::path library_file,
               std::optional<std::filesystem::path> feed_file,
               const net::FetchLimits& limits = net::picture_fetch_limits);
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] const net::FetchLimits& limits() const { return limits_; }
  // None when the HTTP library could not start.
  [[nodiscard]] const net::PageClient* client() const { return client_ ? &*client_ : nullptr; }

  // The address the request's picture comes from, as stored; none for a missing row or value,
  // or a failed query.
  [[nodiscard]] std::optional<std::string> source_url(const PictureRequest& request);

  // Five failures in a row pause fetching for a minute; a success resets the count.
  [[nodiscard]] bool fetching_paused(PauseClock::time_point now);
  void note_fetch_outcome(bool success, PauseClock::time_point now);

  // Removes stale and unreferenced files and keeps the folder under its cap; none when it did
  // not run (no feed cache file, or a database failure before any deletion). A stop ends it
  // after the subfolder at hand, with what it removed so far and without the cap's removals.
  [[nodiscard]] std::optional<SweepReport> sweep(PictureClock::time_point now, std::stop_token stop = {});

  // Opens each reader's connections with their lookups prepared, so that the page's first burst
  // of picture requests finds them ready, and lets go of any that still read a file a restore
  // set aside. A file that cannot be opened now is opened by the first lookup instead.
  void open_readers();

private:
  // Read-only connections opened on first use, reopened when the file at their path is no longer
  // the one they read (the library was restored or replaced) and dropped after a failed query.
  // Each query takes a connection of its own, so that many picture requests at once do not wait
  // for each other's lookups; the lock is held only to take one and to give it back.
  struct Reader {
    std::filesystem::path file;
    // The source queries this reader answers, prepared in each connection it opens ahead.
    std::vector<std::string_view> lookups;
    std::mutex mutex;
    std::vector<db::Connection> idle; // guarded by mutex
  };
  template <class T, class Query> std::optional<T> with_reader(Reader& reader, Query&& query);
  static void open_reader(Reader& reader);
  // The picture addresses of the library and then of the feed cache; none when either could not
  // be read. Only with a feed reader.
  [[nodiscard]] std::optional<std::vector<std::string>> addresses_in_use();

  const std::filesystem::path folder_;
  const net::FetchLimits limits_;
  const std::optional<net::PageClient> client_;
  Reader library_;
  std::unique_ptr<Reader> feeds_;
  std::mutex pause_mutex_;
  std::uint32_t failures_ = 0;                         // guarded by pause_mutex_
  std::optional<PauseClock::time_point> paused_until_; // guarded by pause_mutex_
};

// Where the program keeps its picture cache once made, and the one sweep loop that serves it.
// The first cache installed stays for the run. Any thread.
class PictureCacheSlot {
public:
  ~PictureCacheSlot() { stop(); }

  [[nodiscard]] std::shared_ptr<PictureCache> current() const;
  // The request for a sweep: a purge of bookmarks and the emptying of the feed cache raise it;
  // the sweep loop takes it.
  [[nodiscard]] Wakeup& sweep_request() { return sweep_request_; }
  // Installs the cache and starts the sweep loop, unless a cache is there already. The loop
  // sweeps at once, then a minute after each sweep request, with the time of `clock`, which
  // must outlive stop().
  void install_first(std::shared_ptr<PictureCache> cache, const Clock& clock);
  // Ends the sweep loop and waits for it; a sweep under way stops after its subfolder at hand.
  void stop();

private:
  void sweep_loop(std::shared_ptr<PictureCache> cache, const Clock& clock);
  [[nodiscard]] bool stopping() const;

  mutable std::mutex mutex_;
  std::shared_ptr<PictureCache> cache_; // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  std::condition_variable stop_changed_;
  Wakeup sweep_request_;
  std::stop_source sweep_stop_;
  std::thread loop_;
};

// After each successful open: the cache for the library at `library_file` (pictures in "thumbs"
// beside it), reading the feed cache file `feed_file` (none for an in-memory or missing cache).
// A cache already installed stays and reads whichever file is at its paths. Either way the
// cache's readers are opened (anew) before this returns. The sweep loop takes its time from
// `clock`.
void start_picture_cache(PictureCacheSlot& slot, const std::filesystem::path& library_file,
                         std::optional<std::filesystem::path> feed_file, const Clock& clock);

} // namespace tessalytack::pictures
