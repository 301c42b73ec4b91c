/*
 * Stores pictures on disk by the hash of their source address, finds them again, and reads those
 * addresses from two databases. A lookup tries the picture formats in order and then the miss
 * marker, and a store writes one or the other, so both sides share the names built by
 * picture_file_name. Address queries borrow a database connection from a pool, run without the
 * pool's lock and give the connection back only after success. PictureCacheSlot owns the
 * background thread that sweeps the cache. start_picture_cache must run before the slot has a
 * cache to offer, and it fills the pools before it starts that thread.
 */
#include "pictures/picture_cache.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "db/connection_options.hpp"
#include "db/file_facts.hpp"
#include "db/sha256_hex.hpp"
#include "net/fetch_settings.hpp"
#include "pictures/picture_cache_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <unordered_set>
#include <utility>

namespace tessalytack::pictures {

namespace fs = std::filesystem;

namespace {

// The infix lets an icon and a preview of the same address lie side by side, as KEY.icon.png and
// KEY.png.
std::string_view kind_infix(PictureKind kind) { return kind == PictureKind::Icon ? "icon." : ""; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Closes the descriptor it was given when it goes.
class OpenFile {
public:
  // Takes the result of an open call as it is; a negative value stands for a failed open and is
  // never closed.
  explicit OpenFile(int fd) : fd_(fd) {}
  // Without copies a descriptor has one owner and is closed once. Functions can still return an
  // OpenFile by value, because the returned temporary is built directly in the caller's object.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};

// A marker that cannot be opened counts as Plain, so a marker that vanishes after the caller's
// stat still gives an answer. The longest words that store_fetch_result writes, "timeout" and
// "refused", have 7 characters and fit the 8-byte buffer.
MissReason marker_reason(const fs::path& path) {
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) {
    return MissReason::Plain;
  }
  std::array<char, 8> buffer{};
  const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
  // A failed read returns -1, which would turn into a huge length if it were converted unchecked.
  return miss_reason_of(std::string_view(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
}

// Makes the ending of a temporary file's name, so that two writers of the same picture do not
// share one temporary file. Each thread has its own generator, which therefore needs no lock.
std::string partial_suffix() {
  // The 32 hexadecimal digits of a random version-4 UUID.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes{};
  // Two draws of 64 bits fill the 16 bytes, lowest byte first: j = 1 takes bits 8 to 15 of the
  // draw.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t value = random();
    for (std::size_t j = 0; j < 8; ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
    }
  }
  // The upper half of byte 6 holds the UUID version, so 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 hold the UUID variant, binary 10, so 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(picture_partial_infix);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// A picture file counts only when it holds bytes: a crash between the write and the rename can
// leave an empty file in place.
bool has_picture(const struct stat& facts) { return S_ISREG(facts.st_mode) && facts.st_size > 0; }

// Opens a file of the cache (`folder`/subfolder/name) for reading, following no symbolic link at
// the subfolder or the file: a link planted there could otherwise make the picture scheme serve any
// file the program may read. Never blocks on a planted pipe.
OpenFile open_cache_file(const fs::path& path) {
  // The path is taken apart and opened step by step, because O_NOFOLLOW guards only the last
  // component of a path. The cache folder itself may be a symbolic link.
  const fs::path subfolder = path.parent_path();
  const OpenFile folder(::open(subfolder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) {
    return OpenFile(-1);
  }
  // Resolved against the open folder, and the file below against this descriptor: a subfolder
  // swapped after this call cannot redirect the last open.
  const OpenFile inner(
      ::openat(folder.fd(), subfolder.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (inner.fd() < 0) {
    return OpenFile(-1);
  }
  return OpenFile(::openat(inner.fd(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The whole content of an open picture file of `size` bytes; none when reading fails.
std::optional<std::string> read_open_file(int fd, std::size_t size) {
  // Read into the answer itself, sized once; a file that grew meanwhile is read to its end.
  std::string bytes(size, '\0');
  // Counts the bytes read so far. The size of `bytes` is the room available, not the content,
  // until the end of the file is reached.
  std::size_t got = 0;
  for (;;) {
    // A read with no room left would return 0 and look like the end of the file, so the buffer
    // grows first. A file of 1000 bytes is read in full, the buffer grows to 66536, the next read
    // returns 0 and the answer is cut back to 1000.
    if (got == bytes.size()) {
      bytes.resize(bytes.size() + 65536);
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same read is tried again.
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    // The cut also covers a file that became shorter than `size` in the meantime, which would
    // otherwise end in zero bytes.
    if (n == 0) {
      bytes.resize(got);
      return bytes;
    }
    got += static_cast<std::size_t>(n);
  }
}

// The marker's answer once no picture file was found.
CachedPicture marker_answer(const fs::path& folder, std::string_view key, PictureKind kind,
                            PictureClock::time_point now) {
  const fs::path marker = picture_file_name(folder, key, kind, "miss");
  struct stat facts {};
  if (::stat(marker.c_str(), &facts) != 0) {
    return NothingCached{};
  }
  const MissReason reason = marker_reason(marker);
  // The reason sets how long a marker counts. One exactly as old as its life has already expired;
  // it is left on the disk and answered as if nothing were cached.
  if (age_since(facts.st_mtim, now) < marker_life(reason)) {
    return PictureMissed{reason};
  }
  return NothingCached{};
}

// Lookups prefer JPEG over PNG for previews and PNG over SVG for icons.
std::array<PictureFormat, 2> lookup_order(PictureKind kind) {
  // The first usable file wins, so when KEY.jpg and KEY.png both exist, the preview is the JPEG.
  return kind == PictureKind::Preview ? std::array{PictureFormat::Jpeg, PictureFormat::Png}
                                      : std::array{PictureFormat::Png, PictureFormat::Svg};
}

// Collects the first column of all rows. An error at any step drops the rows gathered so far, so a
// caller never takes part of a list for the whole.
std::expected<std::vector<std::string>, db::DbError> one_column(db::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  std::vector<std::string> out;
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return out;
    }
    auto value = statement->row().get<std::optional<std::string>>(0);
    if (!value) {
      return std::unexpected(value.error());
    }
    // A NULL is passed over instead of becoming an empty address.
    if (*value) {
      out.push_back(std::move(**value));
    }
  }
}

// Keeps a failed query apart from an empty answer: the error comes back as unexpected, while a
// missing row and a NULL both give an empty optional. At most one row is read, as the queries used
// here select by an id.
std::expected<std::optional<std::string>, db::DbError> one_value(db::Connection& connection, std::string_view sql,
                                                                 const auto& parameter) {
  // The lookup texts are the ones open_reader prepares ahead, so on a connection it opened this
  // finds the statement ready.
  auto statement = connection.prepare_cached(sql);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  if (auto bound = (*statement)->bind(1, parameter); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = (*statement)->step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  return (*statement)->row().get<std::optional<std::string>>(0);
}

} // namespace

// Whatever is not one of the two icon requests is a preview, which includes any alternative added
// to PictureRequest later.
PictureKind picture_request_kind(const PictureRequest& request) {
  return std::holds_alternative<BookmarkIcon>(request) || std::holds_alternative<FeedIcon>(request)
             ? PictureKind::Icon
             : PictureKind::Preview;
}

bool is_plain_key(std::string_view key) {
  // The empty key needs its own test, since all_of is true for an empty range. The ranges are
  // spelled out because std::isalnum depends on the locale and is undefined for negative char
  // values.
  return !key.empty() && key.size() <= 64 && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string picture_key(std::string_view address) { return db::sha256_hex(address); }

fs::path thumbs_folder(const fs::path& library_folder) { return library_folder / "thumbs"; }

// For a key starting with "ab12", the icon ending "png" gives folder/ab/ab12….icon.png. The key
// goes into the path as given, so it should be a digest such as picture_key makes.
fs::path picture_file_name(const fs::path& folder, std::string_view key, PictureKind kind, std::string_view ending) {
  std::string name(key);
  name += '.';
  name += kind_infix(kind);
  name += ending;
  return folder / std::string(key.substr(0, 2)) / name;
}

// The parts returned are views into `name` and are valid only as long as its characters are.
std::optional<PictureFileNameParts> picture_file_name_parts(std::string_view name) {
  // The shortest possible name is 64 digits, the dot and one more character, hence 66. The length
  // is tested first because the other tests read the first 65 characters.
  if (name.size() < 66 || name[64] != '.' || !std::all_of(name.begin(), name.begin() + 64, is_hex)) {
    return std::nullopt;
  }
  const std::string_view ending = name.substr(65);
  // The whole ending must match, so a temporary file, whose ending carries a suffix with 32 more
  // digits, is not taken for a cache file.
  static constexpr std::string_view endings[] = {"png", "jpg", "miss", "icon.png", "icon.svg", "icon.miss"};
  if (std::ranges::find(endings, ending) == std::end(endings)) {
    return std::nullopt;
  }
  return PictureFileNameParts{name.substr(0, 64), ending};
}

// Copies the parts, so the result may outlive `name`.
std::optional<PictureFileName> parse_picture_file_name(std::string_view name) {
  const auto parts = picture_file_name_parts(name);
  if (!parts) {
    return std::nullopt;
  }
  return PictureFileName{std::string(parts->key), std::string(parts->ending)};
}

// A picture beats a marker, even a fresh one; `now` matters only for the marker's age.
CachedPicture lookup_cached_picture(const fs::path& folder, std::string_view key, PictureKind kind,
                                    PictureClock::time_point now) {
  for (const PictureFormat format : lookup_order(kind)) {
    fs::path path = picture_file_name(folder, key, kind, picture_format_ending(format));
    struct stat facts {};
    // Only the file's facts are looked at. The file may be gone by the time the caller opens the
    // returned path.
    if (::stat(path.c_str(), &facts) == 0 && has_picture(facts)) {
      return PictureFound{std::move(path), format};
    }
  }
  return marker_answer(folder, key, kind, now);
}

std::optional<std::string> read_picture_file(const fs::path& path) {
  const OpenFile file = open_cache_file(path);
  struct stat facts {};
  // The facts come from the open descriptor, not from the path, so the check and the read concern
  // the same file even if the path is replaced in between.
  if (file.fd() < 0 || ::fstat(file.fd(), &facts) != 0 || !has_picture(facts)) {
    return std::nullopt;
  }
  return read_open_file(file.fd(), static_cast<std::size_t>(facts.st_size));
}

// Follows the same order as lookup_cached_picture, but hands back the content instead of a path.
CachedPictureBytes read_cached_picture(const fs::path& folder, std::string_view key, PictureKind kind,
                                       PictureClock::time_point now) {
  for (const PictureFormat format : lookup_order(kind)) {
    const fs::path path = picture_file_name(folder, key, kind, picture_format_ending(format));
    // One open answers both whether the file is there and what it holds.
    const OpenFile file = open_cache_file(path);
    struct stat facts {};
    if (file.fd() < 0 || ::fstat(file.fd(), &facts) != 0 || !has_picture(facts)) {
      continue;
    }
    auto bytes = read_open_file(file.fd(), static_cast<std::size_t>(facts.st_size));
    // A picture that is present but unreadable ends the search: neither the other format nor the
    // marker is tried, so the caller does not mistake it for one never fetched.
    if (!bytes) {
      return UnreadPicture{};
    }
    return PictureBytes{std::move(*bytes), format};
  }
  const CachedPicture marker = marker_answer(folder, key, kind, now);
  // marker_answer gives only a miss or nothing, so no found path can be lost in this change of
  // variant.
  if (const auto* missed = std::get_if<PictureMissed>(&marker)) {
    return *missed;
  }
  return NothingCached{};
}

std::expected<void, std::error_code> write_picture_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A bare file name has no folder in which to create the temporary file.
  if (path.parent_path().empty()) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::path temporary = path;
  // The operator += appends to the file name, where /= would start a new path component. The
  // temporary file thus stays in the target's folder and the rename within one file system.
  temporary += partial_suffix();
  // Neither the file nor its folder is flushed to the disk: a picture that a power cut takes is
  // fetched again, and the two flushes would cost more than making the picture. A temporary file
  // that a crash leaves is the sweep's.
  if (auto written = files::replace(
          path, std::as_bytes(bytes),
          {.folders = files::MissingFolders::create, .temporary = std::move(temporary), .flush = files::Flush::none});
      !written) {
    return std::unexpected(written.error().code);
  }
  return {};
}

// Puts a finished fetch on the disk and turns it into the answer for the request. An
// UnrecordedFailure falls through to the end without a marker, so the next lookup is not held back
// by it.
PictureOutcome store_fetch_result(const fs::path& folder, std::string_view key, PictureKind kind,
                                  const FetchResult& result) {
  if (const auto* picture = std::get_if<FetchedPicture>(&result)) {
    fs::path path = picture_file_name(folder, key, kind, picture_format_ending(picture->format));
    // The picture is written before the old marker goes. If the write fails, the marker stays as
    // it was.
    if (!write_picture_file(path, picture->bytes)) {
      return PictureUnavailable{};
    }
    // Usually there is no marker to remove, and one that stays behind is hidden by the picture,
    // which lookups try first.
    std::error_code ignored;
    fs::remove(picture_file_name(folder, key, kind, "miss"), ignored);
    return PictureFound{std::move(path), picture->format};
  }
  if (const auto* miss = std::get_if<PictureMissed>(&result)) {
    // Indexed by MissReason in the order of its enumerators: Refused is 2 and gives "refused". A
    // new reason needs its entry at the matching place, and marker_reason reads back no more than
    // 8 bytes of it.
    static constexpr std::string_view contents[] = {"", "timeout", "refused"};
    const std::string_view content = contents[static_cast<int>(miss->reason)];
    (void)write_picture_file(picture_file_name(folder, key, kind, "miss"),
                             {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    // Only a refusal has an outcome of its own; the other reasons end as PictureUnavailable. The
    // marker keeps the exact reason for later lookups, and if it could not be written they simply
    // find nothing cached.
    if (miss->reason == MissReason::Refused) {
      return PictureRefused{};
    }
  }
  return PictureUnavailable{};
}

std::expected<std::vector<std::string>, db::DbError> bookmark_picture_urls(db::Connection& library) {
  // UNION drops duplicates, so an address shared by several bookmarks, or used as both image and
  // icon, comes once.
  return one_column(library, "SELECT image_url FROM bookmarks WHERE image_url IS NOT NULL\n"
                             "         UNION SELECT favicon_url FROM bookmarks WHERE favicon_url IS NOT NULL");
}

std::expected<std::vector<std::string>, db::DbError> feed_picture_urls(db::Connection& feeds) {
  return one_column(feeds, "SELECT thumbnail_url FROM feed_items WHERE thumbnail_url IS NOT NULL\n"
                           "         UNION SELECT icon_url FROM feed_state WHERE icon_url IS NOT NULL");
}

namespace {

// As many as the blocking pool runs closures at once.
constexpr std::size_t kept_connections = 8;

// These texts are used twice, prepared ahead through Reader::lookups and run by source_url.
// Sharing the constants keeps the two the same, which the statement cache relies on.
constexpr std::string_view bookmark_image_sql = "SELECT image_url FROM bookmarks WHERE id = ?1";
constexpr std::string_view bookmark_icon_sql = "SELECT favicon_url FROM bookmarks WHERE id = ?1";
constexpr std::string_view post_thumb_sql = "SELECT thumbnail_url FROM feed_items WHERE id = ?1";
constexpr std::string_view feed_icon_sql = "SELECT icon_url FROM feed_state WHERE feed_uid = ?1";

// The timeout lets a query wait up to two seconds for a lock held by another connection instead of
// failing at once. Failing to set it does not spoil the connection.
std::optional<db::Connection> open_read_only(const fs::path& file) {
  auto opened = db::Connection::open(file, db::OpenMode::ReadOnly);
  if (!opened) {
    return std::nullopt;
  }
  (void)db::set_busy_timeout(*opened, std::chrono::seconds(2));
  return std::move(*opened);
}

// Drops the reason of a failed build; the cache is still made, and client() then returns null.
std::optional<net::PageClient> picture_client(const net::FetchLimits& limits) {
  auto client = net::PageClient::build(limits);
  return client ? std::optional<net::PageClient>(std::move(*client)) : std::nullopt;
}

} // namespace

PictureCache::PictureCache(fs::path folder, fs::path library_file, std::optional<fs::path> feed_file,
                           const net::FetchLimits& limits)
    : folder_(std::move(folder)), limits_(limits), client_(picture_client(limits)) {
  // A Reader holds a mutex and so can be neither copied nor moved; its fields are filled in place.
  // No database is opened here.
  library_.file = std::move(library_file);
  library_.lookups = {bookmark_image_sql, bookmark_icon_sql};
  if (feed_file) {
    feeds_ = std::make_unique<Reader>();
    feeds_->file = std::move(*feed_file);
    feeds_->lookups = {post_thumb_sql, feed_icon_sql};
  }
}

// Fills the pool in three steps: take the idle connections out, replace and add without the lock,
// put them back. Opening files and preparing statements is slow, and lookups can go on meanwhile
// by opening connections of their own.
void PictureCache::open_reader(Reader& reader) {
  std::vector<db::Connection> ready;
  {
    const std::lock_guard lock(reader.mutex);
    ready.swap(reader.idle);
  }
  std::erase_if(ready, [](const db::Connection& connection) { return db::file_has_moved(connection); });
  while (ready.size() < kept_connections) {
    auto connection = open_read_only(reader.file);
    // Preparing reads the schema, which is most of what a first lookup would pay.
    if (!connection || !std::ranges::all_of(reader.lookups, [&](std::string_view sql) {
          return connection->prepare_cached(sql).has_value();
        })) {
      // A failure ends the filling but keeps the connections already made.
      break;
    }
    ready.push_back(std::move(*connection));
  }
  const std::lock_guard lock(reader.mutex);
  for (db::Connection& connection : ready) {
    // Lookups may have given connections back in the meantime. If 3 came back while 8 were
    // prepared, 5 go in and the other 3 close with `ready`, after the lock is released.
    if (reader.idle.size() < kept_connections) {
      reader.idle.push_back(std::move(connection));
    }
  }
}

void PictureCache::open_readers() {
  open_reader(library_);
  if (feeds_) {
    open_reader(*feeds_);
  }
}

// Runs `query` on a connection that no other thread is using. The outer optional is empty only
// when the file could not be opened or the query failed; an answer without a value is up to T.
template <class T, class Query> std::optional<T> PictureCache::with_reader(Reader& reader, Query&& query) {
  std::optional<db::Connection> connection;
  {
    const std::lock_guard lock(reader.mutex);
    if (!reader.idle.empty()) {
      connection = std::move(reader.idle.back());
      reader.idle.pop_back();
    }
  }
  // A restore puts a new file at the path: read that one, never the one set aside.
  if (connection && db::file_has_moved(*connection)) {
    connection.reset();
  }
  // Also reached when the pool is empty, so a request opens a connection rather than waiting for
  // one. The limit applies to idle connections, not to those in use.
  if (!connection) {
    connection = open_read_only(reader.file);
    if (!connection) {
      return std::nullopt;
    }
  }
  auto answer = query(*connection);
  // The connection is not given back after a failed query: it closes here, and a later lookup
  // starts afresh.
  if (!answer) {
    return std::nullopt;
  }
  {
    const std::lock_guard lock(reader.mutex);
    if (reader.idle.size() < kept_connections) {
      reader.idle.push_back(std::move(*connection));
    }
  }
  return std::move(*answer);
}

namespace {

// A read of every row, which leaves the reader's page cache full of pages that the lookups by
// id, the reader's other work, seldom read again: they are let go at once instead of being kept
// until the reader closes.
template <auto read> std::expected<std::vector<std::string>, db::DbError> read_all_once(db::Connection& connection) {
  auto addresses = read(connection);
  // Runs after a failed read too.
  db::release_cache_memory(connection);
  return addresses;
}

} // namespace

std::optional<std::vector<std::string>> PictureCache::addresses_in_use() {
  // The two readers are never held together.
  auto addresses = with_reader<std::vector<std::string>>(library_, read_all_once<bookmark_picture_urls>);
  // One failed read voids the whole answer, because with half a list the other half's pictures
  // would look unused.
  if (!addresses) {
    return std::nullopt;
  }
  // Dereferences the feed reader, so the caller must have made sure that there is one.
  auto feed_addresses = with_reader<std::vector<std::string>>(*feeds_, read_all_once<feed_picture_urls>);
  if (!feed_addresses) {
    return std::nullopt;
  }
  addresses->insert(addresses->end(), std::make_move_iterator(feed_addresses->begin()),
                    std::make_move_iterator(feed_addresses->end()));
  return addresses;
}

std::optional<std::string> PictureCache::source_url(const PictureRequest& request) {
  const auto ask = [&](Reader& reader, std::string_view sql, const auto& parameter) -> std::optional<std::string> {
    // Two layers of optional meet here: the outer one is empty on failure, the inner one for a
    // missing row or value. Both become the same empty answer.
    auto value = with_reader<std::optional<std::string>>(
        reader, [&](db::Connection& connection) { return one_value(connection, sql, parameter); });
    return value ? std::move(*value) : std::nullopt;
  };
  return std::visit(
      [&](const auto& r) -> std::optional<std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, BookmarkImage>) {
          return ask(library_, bookmark_image_sql, r.id);
        } else if constexpr (std::is_same_v<R, BookmarkIcon>) {
          return ask(library_, bookmark_icon_sql, r.id);
        } else if constexpr (std::is_same_v<R, PostThumb>) {
          return feeds_ ? ask(*feeds_, post_thumb_sql, r.id) : std::nullopt;
        } else {
          // The last branch takes every alternative not named above, which today is FeedIcon
          // alone. Without a feed cache file its address is unknown, as for PostThumb.
          return feeds_ ? ask(*feeds_, feed_icon_sql, r.key) : std::nullopt;
        }
      },
      request);
}

bool PictureCache::fetching_paused(PauseClock::time_point now) {
  const std::lock_guard lock(pause_mutex_);
  if (!paused_until_) {
    return false;
  }
  // The pause is over at its end time exactly, and the first call from then on clears it.
  if (now >= *paused_until_) {
    paused_until_.reset();
    return false;
  }
  return true;
}

void PictureCache::note_fetch_outcome(bool success, PauseClock::time_point now) {
  const std::lock_guard lock(pause_mutex_);
  // A success clears the count but does not lift a pause already running.
  if (success) {
    failures_ = 0;
    return;
  }
  // Failures one to four only count; the fifth makes 5 > 4, starts the pause and sets the count
  // back to 0. After the pause another five failures are needed, and five more reported during it
  // move its end.
  if (++failures_ > 4) {
    failures_ = 0;
    paused_until_ = now + std::chrono::seconds(60);
  }
}

std::shared_ptr<PictureCache> PictureCacheSlot::current() const {
  const std::lock_guard lock(mutex_);
  // The copy of the pointer keeps the cache alive for the caller after the lock is gone.
  return cache_;
}

void PictureCacheSlot::install_first(std::shared_ptr<PictureCache> cache, const Clock& clock) {
  const std::lock_guard lock(mutex_);
  // With stopping_ set no thread may start any more, since stop() may already have passed its
  // join.
  if (cache_ || stopping_) {
    return;
  }
  cache_ = cache;
  // The thread holds its own pointer to the cache but only a reference to the clock.
  loop_ = std::thread([this, &clock, cache = std::move(cache)] { sweep_loop(cache, clock); });
}

void PictureCacheSlot::stop() {
  {
    // Set under the mutex so that the loop cannot test the flag, miss the change and then sleep
    // through the notification.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sweep_stop_.request_stop();
  stop_changed_.notify_all();
  // The mutex is free again by now, which the loop needs in order to read the flag and finish. A
  // second call, such as the destructor's after an explicit stop, finds nothing left to join.
  if (loop_.joinable()) {
    loop_.join();
  }
}

bool PictureCacheSlot::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void PictureCacheSlot::sweep_loop(std::shared_ptr<PictureCache> cache, const Clock& clock) {
  for (;;) {
    // An empty report means the sweep did not run; that and a sweep that removed nothing stay out
    // of the log.
    if (const auto report = cache->sweep(clock.utc_now(), sweep_stop_.get_token()); report && report->files > 0) {
      diag("Picture cache: removed {} files, {} bytes", report->files, report->bytes);
    }
    // The request is a permit the purge leaves; look for it in short waits so a stop is seen.
    do {
      if (stopping()) {
        return;
      }
    } while (!sweep_request_.wait_for(std::chrono::milliseconds(250)));
    // Many purges close together make one sweep.
    std::unique_lock lock(mutex_);
    // Releases the mutex while it waits. True means a stop was asked for; false means the minute
    // has passed and the next sweep begins.
    if (stop_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_; })) {
      return;
    }
  }
}

void start_picture_cache(PictureCacheSlot& slot, const fs::path& library_file, std::optional<fs::path> feed_file,
                         const Clock& clock) {
  std::shared_ptr<PictureCache> cache = slot.current();
  // A cache already in the slot keeps the paths it was made with; the two given here are then not
  // used.
  if (!cache) {
    // Nothing is installed in this case, so a later call tries again.
    if (!net::http_library_ready()) {
      diag("The picture cache cannot start: the HTTP library did not start");
      return;
    }
    const fs::path folder = thumbs_folder(library_file.parent_path());
    (void)files::create_private_folders(folder);
    cache = std::make_shared<PictureCache>(folder, library_file, std::move(feed_file));
  }
  // Here, before the page hears that the library is ready: its first cards ask for their
  // pictures all at once, and a burst that had to open the connections itself, or found them on
  // a file a restore set aside, would wait several times as long.
  cache->open_readers();
  // Does nothing when a cache is already installed, so calling this again starts no second sweep
  // thread.
  slot.install_first(std::move(cache), clock);
}

} // namespace tessalytack::pictures
