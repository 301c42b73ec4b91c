/*
 * Exercises the picture cache on real folders and database files: naming, lookup, reading,
 * storing, sweeping, the pause after failed fetches and the start through a slot. Tests plant
 * files with a chosen kind, ending, size and age, then compare what the cache answers or what is
 * left on disk. Ages are set against one fixed instant that is also handed to lookups and sweeps,
 * so nothing has to wait. The tests over database files fill a library and a feed cache first,
 * because a sweep takes from them which pictures are still in use.
 */
#include "pictures/picture_cache.hpp"

#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <stop_token>
#include <thread>

namespace tessalytack::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Taken once for the whole program, so a file set to 23 hours old is exactly that old to each
// lookup or sweep given this value, however long the tests run.
const PictureClock::time_point now = PictureClock::now();

// Opening the stream truncates, so writing again replaces the content, and empty content leaves a
// file of zero bytes. It also renews the modification time, so an age has to be set after it.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// File times may count from another epoch than system time, hence the conversion before the cast.
// A negative age gives a time in the future.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::file_clock::from_sys(now - age);
  fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The threads of this process, as the system counts them.
std::size_t running_threads() {
  // Linux lists one entry per thread here, and the iterator leaves out "." and "..", so the
  // distance is the thread count.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

const std::string key = picture_key("https://example.com/a.png");

// A picture lies in a subfolder named by the first two characters of its key. Icons carry ".icon"
// before the ending, which keeps both kinds of one key apart in the same subfolder.
TEST(PictureCacheFiles, NamesAndTheirParsing) {
  EXPECT_EQ(picture_file_name("/t", key, PictureKind::Preview, "jpg"),
            fs::path("/t") / key.substr(0, 2) / (key + ".jpg"));
  EXPECT_EQ(picture_file_name("/t", key, PictureKind::Icon, "miss"),
            fs::path("/t") / key.substr(0, 2) / (key + ".icon.miss"));
  std::string upper = key;
  for (char& c : upper) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The ending depends on the kind: jpg belongs to previews and svg to icons, so ".icon.jpg" and a
  // plain ".svg" are rejected. The key's length must match exactly; one character fewer or more is
  // no picture name, while upper case is accepted.
  const struct {
    std::string name;
    std::optional<std::string> ending;
  } cases[] = {
      {key + ".png", "png"},
      {key + ".jpg", "jpg"},
      {key + ".miss", "miss"},
      {key + ".icon.png", "icon.png"},
      {key + ".icon.svg", "icon.svg"},
      {key + ".icon.miss", "icon.miss"},
      {upper + ".png", "png"},
      {key + ".icon.jpg", std::nullopt},
      {key + ".svg", std::nullopt},
      {key + ".png.partial-0123", std::nullopt},
      {key.substr(1) + ".png", std::nullopt},
      {"notes.txt", std::nullopt},
      {key + "0.png", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_picture_file_name(c.name);
    EXPECT_EQ(parsed ? std::optional(parsed->ending) : std::nullopt, c.ending) << c.name;
  }
}

class PictureCacheFolder : public ::testing::Test {
protected:
  testing::TempDir dir;
  // Built from the temporary folder above it, so the order of these two members matters. Nothing
  // creates this folder up front; the first file written does.
  fs::path folder = dir / "thumbs";
  fs::path file(PictureKind kind, std::string_view ending) const {
    return picture_file_name(folder, key, kind, ending);
  }
  CachedPicture lookup(PictureKind kind) const { return lookup_cached_picture(folder, key, kind, now); }
};

TEST_F(PictureCacheFolder, LookupPrefersAFormatAndSkipsEmptyFiles) {
  EXPECT_EQ(lookup(PictureKind::Preview), CachedPicture(NothingCached{}));
  write_file(file(PictureKind::Preview, "png"), "png");
  EXPECT_EQ(lookup(PictureKind::Preview),
            CachedPicture(PictureFound{file(PictureKind::Preview, "png"), PictureFormat::Png}));
  // With both formats present the jpg wins for previews; further down, png wins over svg for
  // icons.
  write_file(file(PictureKind::Preview, "jpg"), "jpg");
  EXPECT_EQ(lookup(PictureKind::Preview),
            CachedPicture(PictureFound{file(PictureKind::Preview, "jpg"), PictureFormat::Jpeg}));
  write_file(file(PictureKind::Icon, "svg"), "svg");
  write_file(file(PictureKind::Icon, "png"), "png");
  EXPECT_EQ(lookup(PictureKind::Icon), CachedPicture(PictureFound{file(PictureKind::Icon, "png"), PictureFormat::Png}));
  // A file left empty by a crash before its bytes reached the disk is no picture.
  write_file(file(PictureKind::Icon, "png"), "");
  EXPECT_EQ(lookup(PictureKind::Icon), CachedPicture(PictureFound{file(PictureKind::Icon, "svg"), PictureFormat::Svg}));
  // With each candidate empty the answer is the same as for no file at all, not a recorded miss.
  write_file(file(PictureKind::Icon, "svg"), "");
  EXPECT_EQ(lookup(PictureKind::Icon), CachedPicture(NothingCached{}));
}

TEST_F(PictureCacheFolder, ReadingWhatTheLookupFinds) {
  // Folds the variant into one string, so each check shows format and content together, such as
  // "png:png bytes". "unread" stands for the alternative left after a picture, a miss and nothing
  // cached.
  const auto read = [&](PictureKind kind) -> std::string {
    const CachedPictureBytes cached = read_cached_picture(folder, key, kind, now);
    if (const auto* found = std::get_if<PictureBytes>(&cached)) {
      return std::string(picture_format_ending(found->format)) + ":" + found->bytes;
    }
    if (const auto* missed = std::get_if<PictureMissed>(&cached)) {
      return missed->reason == MissReason::Refused ? "refused" : "missed";
    }
    return std::holds_alternative<NothingCached>(cached) ? "nothing" : "unread";
  };
  EXPECT_EQ(read(PictureKind::Preview), "nothing");
  write_file(file(PictureKind::Preview, "miss"), "refused");
  EXPECT_EQ(read(PictureKind::Preview), "refused");
  // The "refused" marker is still in place here, so a usable picture takes precedence over a
  // marker of its kind.
  write_file(file(PictureKind::Preview, "png"), "png bytes");
  write_file(file(PictureKind::Preview, "jpg"), "");
  EXPECT_EQ(read(PictureKind::Preview), "png:png bytes") << "an empty file is passed over";
  // Larger than any one read, and not a multiple of a page.
  std::string large(300 * 1024 + 7, '\0');
  // 300 * 1024 + 7 is 307,207 bytes. The pattern repeats after 251 bytes, which divides no power
  // of two, so a block of such a size that is lost, doubled or swapped in the reading changes the
  // content.
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 31 % 251);
  }
  write_file(file(PictureKind::Preview, "jpg"), large);
  EXPECT_EQ(read(PictureKind::Preview), "jpg:" + large);
  EXPECT_EQ(read_picture_file(file(PictureKind::Preview, "jpg")), large);
  EXPECT_EQ(read(PictureKind::Icon), "nothing") << "the other kind's files are not its own";
  // A folder can be opened like a file, so the name and a successful open are not enough to make
  // it a picture.
  fs::create_directories(file(PictureKind::Icon, "png"));
  EXPECT_EQ(read(PictureKind::Icon), "nothing") << "a folder under a picture's name is no picture";
}

TEST_F(PictureCacheFolder, PlantedLinksAndOddFilesAreNotRead) {
  const fs::path outside = folder.parent_path() / "outside";
  write_file(outside / "secret", "secret");
  const fs::path jpg = file(PictureKind::Preview, "jpg");
  const fs::path png = file(PictureKind::Preview, "png");
  fs::create_directories(jpg.parent_path());
  // The link's target is a readable, non-empty file, so only a check for the link itself can keep
  // its content out.
  fs::create_symlink(outside / "secret", jpg);
  const auto read = [&] {
    const CachedPictureBytes cached = read_cached_picture(folder, key, PictureKind::Preview, now);
    const auto* found = std::get_if<PictureBytes>(&cached);
    return found ? found->bytes : std::string("(none)");
  };
  EXPECT_EQ(read(), "(none)") << "a link in place of the picture";
  EXPECT_EQ(read_picture_file(jpg), std::nullopt);
  write_file(png, "png bytes");
  EXPECT_EQ(read(), "png bytes") << "the link is passed over for the real file";

  // A pipe under a picture's name neither blocks the read nor counts as a picture.
  fs::remove(png);
  // Opening a pipe for reading normally waits for a writer, and none exists here; a plain blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(png.c_str(), 0600), 0);
  EXPECT_EQ(read(), "(none)");
  EXPECT_EQ(read_picture_file(png), std::nullopt);

  // The subfolder itself replaced by a link to a folder that holds a file of the picture's name.
  fs::remove_all(jpg.parent_path());
  // Now the file at the end of the path is a regular one and only the folder above it is a link,
  // so looking at the last path component alone would not notice.
  fs::copy_file(outside / "secret", outside / jpg.filename());
  fs::create_directory_symlink(outside, jpg.parent_path());
  EXPECT_EQ(read(), "(none)");
  EXPECT_EQ(read_picture_file(jpg), std::nullopt);
}

TEST_F(PictureCacheFolder, MarkerAges) {
  // A timeout marker holds for a day and the others for a week, and each limit is tried from both
  // sides: 23 and 25 hours, 6 and 8 days. Unknown content counts as a plain miss, not as an error.
  const struct {
    std::string_view content;
    std::chrono::seconds age;
    CachedPicture expected;
  } cases[] = {
      {"timeout", 23h, PictureMissed{MissReason::Timeout}},
      {"timeout", 25h, NothingCached{}},
      {"", 6 * 24h, PictureMissed{MissReason::Plain}},
      {"", 8 * 24h, NothingCached{}},
      {"refused", 6 * 24h, PictureMissed{MissReason::Refused}},
      {"something else", 2 * 24h, PictureMissed{MissReason::Plain}},
      {"timeout", -48h, PictureMissed{MissReason::Timeout}}, // from the future: no age yet
  };
  for (const auto& c : cases) {
    write_file(file(PictureKind::Preview, "miss"), c.content);
    // Has to follow the write, which sets the file's time to the present.
    set_age(file(PictureKind::Preview, "miss"), c.age);
    EXPECT_EQ(lookup(PictureKind::Preview), c.expected) << "'" << c.content << "' aged " << c.age.count() << " s";
  }
}

TEST_F(PictureCacheFolder, StoringPicturesAndMisses) {
  // A timeout is reported to the caller as unavailable and a refusal as refused, while the marker
  // on disk keeps the exact reason for later lookups.
  EXPECT_EQ(store_fetch_result(folder, key, PictureKind::Preview, PictureMissed{MissReason::Timeout}),
            PictureOutcome(PictureUnavailable{}));
  EXPECT_EQ(store_fetch_result(folder, key, PictureKind::Icon, PictureMissed{MissReason::Refused}),
            PictureOutcome(PictureRefused{}));
  // This failure leaves no trace: the icon lookup below still finds the refusal stored just before
  // it.
  EXPECT_EQ(store_fetch_result(folder, key, PictureKind::Icon, UnrecordedFailure{}),
            PictureOutcome(PictureUnavailable{}));
  EXPECT_EQ(lookup(PictureKind::Preview), CachedPicture(PictureMissed{MissReason::Timeout}));
  EXPECT_EQ(lookup(PictureKind::Icon), CachedPicture(PictureMissed{MissReason::Refused}));

  const auto stored =
      store_fetch_result(folder, key, PictureKind::Preview, FetchedPicture{bytes_of("JPEG"), PictureFormat::Jpeg});
  EXPECT_EQ(stored, PictureOutcome(PictureFound{file(PictureKind::Preview, "jpg"), PictureFormat::Jpeg}));
  EXPECT_FALSE(fs::exists(file(PictureKind::Preview, "miss"))) << "the marker of the same kind goes";
  EXPECT_TRUE(fs::exists(file(PictureKind::Icon, "miss"))) << "the other kind's marker stays";
  // Only the picture and the markers are in the subfolder: no temporary file is left over.
  std::set<std::string> names;
  // Lists the subfolder itself, since a forgotten temporary file would show in no lookup.
  for (const auto& entry : fs::directory_iterator(file(PictureKind::Preview, "jpg").parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{key + ".jpg", key + ".icon.miss"}));

  // A folder that cannot be made: a file stands where it should be.
  write_file(dir / "blocked", "x");
  EXPECT_EQ(
      store_fetch_result(dir / "blocked", key, PictureKind::Preview, FetchedPicture{bytes_of("x"), PictureFormat::Png}),
      PictureOutcome(PictureUnavailable{}));
  // A bare name has no folder part, and the write answers false for it.
  EXPECT_FALSE(write_picture_file("no-folder.png", bytes_of("x")));
}

TEST_F(PictureCacheFolder, WritingAPictureFileReplacesItWholeOrNotAtAll) {
  const fs::path path = file(PictureKind::Preview, "jpg");
  // Shows leftovers as well as the target: a temporary file that outlived its write would appear
  // as an extra name.
  const auto names_beside = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // Reads through a plain stream, so the check of the writer does not depend on the cache's own
  // reader.
  const auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(write_picture_file(path, bytes_of("first")));
  ASSERT_TRUE(write_picture_file(path, bytes_of("second, longer")));
  EXPECT_EQ(contents(path), "second, longer");
  EXPECT_EQ(names_beside(), std::set<std::string>{key + ".jpg"});

  // A rename that cannot replace its target (a folder stands there): the error, the folder
  // untouched and no temporary file left beside it.
  const fs::path blocked = file(PictureKind::Preview, "png");
  // A file cannot be renamed over a folder, so the write fails at its last step, when the
  // temporary file already exists and has to be cleaned up.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_picture_file(blocked, bytes_of("x")));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(names_beside(), (std::set<std::string>{key + ".jpg", key + ".png"}));
}

// A library file and a feed cache file with some picture addresses, and a cache over them.
class PictureCacheOverFiles : public PictureCacheFolder {
protected:
  fs::path library_file = dir / "library.db";
  fs::path feed_file = dir / feeds::kFeedCacheFileName;

  // Bookmark 1 has both addresses; bookmark 2 has no image and an icon address with two leading
  // spaces. The connections are locals, so they are gone before a test builds its cache over the
  // files.
  void SetUp() override {
    db::Connection library = testing::open_fresh_library(library_file);
    add_bookmark(library, 1, "https://example.com/one.png", "https://example.com/favicon.ico");
    add_bookmark(library, 2, std::nullopt, "  https://example.com/spaced.ico");
    db::Connection feeds = MUST(feeds::open_feed_cache(dir.path())).connection;
    MUST(db::execute(
        feeds, "INSERT INTO feed_state (feed_uid, icon_url) VALUES ('feed-1', 'https://feeds.example/icon.png')"));
    MUST(db::execute(feeds, "INSERT INTO feed_items (id, feed_uid, key, fetched_at, thumbnail_url) VALUES "
                            "(7, 'feed-1', 'k', 'then', 'https://feeds.example/post.jpg')"));
  }

  static void add_bookmark(db::Connection& library, std::int64_t id, std::optional<std::string> image,
                           std::optional<std::string> icon) {
    MUST(db::execute(
        library,
        "INSERT INTO bookmarks (id, uid, url, title, domain, image_url, favicon_url, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'T', 'd', ?4, ?5, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
        id, "uid-" + std::to_string(id), "https://example.com/" + std::to_string(id), image, icon));
  }

  // A picture file of `kind` for the address, `age` old, `size` bytes (sparse).
  fs::path cached(std::string_view address, PictureKind kind, std::string_view ending, std::chrono::seconds age,
                  std::uint64_t size = 4) {
    // The key comes from the address exactly as given, leading spaces included, so a picture
    // counts as used only if the database holds the same text.
    fs::path path = picture_file_name(folder, picture_key(address), kind, ending);
    write_file(path, "data");
    fs::resize_file(path, size);
    // Comes last, because writing and resizing both renew the modification time.
    set_age(path, age);
    return path;
  }
};

TEST_F(PictureCacheOverFiles, SourceAddresses) {
  PictureCache cache(folder, library_file, feed_file);
  EXPECT_EQ(cache.source_url(BookmarkImage{1}), "https://example.com/one.png");
  EXPECT_EQ(cache.source_url(BookmarkIcon{1}), "https://example.com/favicon.ico");
  EXPECT_EQ(cache.source_url(BookmarkIcon{2}), "  https://example.com/spaced.ico") << "as stored, untrimmed";
  EXPECT_EQ(cache.source_url(BookmarkImage{2}), std::nullopt);
  EXPECT_EQ(cache.source_url(BookmarkImage{99}), std::nullopt);
  EXPECT_EQ(cache.source_url(PostThumb{7}), "https://feeds.example/post.jpg");
  EXPECT_EQ(cache.source_url(FeedIcon{"feed-1"}), "https://feeds.example/icon.png");

  // Without a feed cache the feed requests have no address, and the sweep declines to run instead
  // of taking feed pictures for unused ones.
  PictureCache without_feeds(folder, library_file, std::nullopt);
  EXPECT_EQ(without_feeds.source_url(PostThumb{7}), std::nullopt);
  EXPECT_EQ(without_feeds.source_url(FeedIcon{"feed-1"}), std::nullopt);
  EXPECT_EQ(without_feeds.sweep(now), std::nullopt) << "without the feed cache nothing says which pictures are used";
}

TEST_F(PictureCacheOverFiles, ManyLookupsAtOnceEachGetTheirOwnAnswer) {
  PictureCache cache(folder, library_file, feed_file);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads ask for different columns at the same step, and each thread
        // alternates, so a result handed to the wrong caller shows up as the other address.
        const bool image = (i + t) % 2 == 0;
        const auto got = cache.source_url(image ? PictureRequest(BookmarkImage{1}) : PictureRequest(BookmarkIcon{1}));
        wrong += got != (image ? "https://example.com/one.png" : "https://example.com/favicon.ico");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(PictureCacheOverFiles, ARestoredLibraryIsReadNotTheOneSetAside) {
  PictureCache cache(folder, library_file, feed_file);
  ASSERT_EQ(cache.source_url(BookmarkImage{1}), "https://example.com/one.png");
  const fs::path restored = dir / "restored.db";
  {
    db::Connection library = testing::open_fresh_library(restored);
    add_bookmark(library, 1, "https://example.com/restored.png", std::nullopt);
  }
  // Pictures a month old: the old library's goes with the sweep after the restore, the new
  // one's stays, though every reader connection was opened on the old file.
  const auto old_library_picture = cached("https://example.com/one.png", PictureKind::Preview, "jpg", 30 * 24h);
  const auto new_library_picture = cached("https://example.com/restored.png", PictureKind::Preview, "jpg", 30 * 24h);
  // Opens the readers on the old file on purpose: an open connection keeps reading the file it
  // opened, even after another one takes over the path.
  cache.open_readers();
  ASSERT_TRUE(cache.sweep(now));
  // Before the restore the picture of the current library is kept despite its 30 days, and the one
  // only the other library names is removed.
  EXPECT_TRUE(fs::exists(old_library_picture));
  EXPECT_FALSE(fs::exists(new_library_picture));
  fs::rename(restored, library_file);
  EXPECT_EQ(cache.source_url(BookmarkImage{1}), "https://example.com/restored.png");
  // The first sweep deleted this picture, so it is made again to show that the same file is now
  // kept.
  const auto new_picture_again = cached("https://example.com/restored.png", PictureKind::Preview, "jpg", 30 * 24h);
  ASSERT_TRUE(cache.sweep(now));
  EXPECT_FALSE(fs::exists(old_library_picture));
  EXPECT_TRUE(fs::exists(new_picture_again));
}

TEST_F(PictureCacheOverFiles, ReadersOpenedAheadFollowTheFileAtTheirPath) {
  const fs::path later = dir / "later.db";
  PictureCache cache(folder, later, feed_file);
  // The library does not exist yet when the readers open; feed lookups have to work all the same.
  cache.open_readers();
  EXPECT_EQ(cache.source_url(FeedIcon{"feed-1"}), "https://feeds.example/icon.png");
  EXPECT_EQ(cache.source_url(BookmarkImage{1}), std::nullopt) << "no library file yet";
  fs::copy_file(library_file, later);
  EXPECT_EQ(cache.source_url(BookmarkImage{1}), "https://example.com/one.png")
      << "a file missing when the readers opened is read once it is there";

  // A restore after the readers were opened, then the reopening that follows it.
  cache.open_readers();
  const fs::path restored = dir / "restored.db";
  {
    db::Connection library = testing::open_fresh_library(restored);
    add_bookmark(library, 1, "https://example.com/restored.png", std::nullopt);
  }
  // Replaces the file under readers that are already open, so the next lookup has to notice that
  // the path leads to another file.
  fs::rename(restored, later);
  EXPECT_EQ(cache.source_url(BookmarkImage{1}), "https://example.com/restored.png");
  cache.open_readers();
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    // Asking from eight threads at once makes it likely that more than one reader serves the
    // lookups, so a stale one would be found.
    threads.emplace_back([&] { wrong += cache.source_url(BookmarkImage{1}) != "https://example.com/restored.png"; });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0) << "no reader is left on the file set aside";
}

TEST_F(PictureCacheOverFiles, EverySubfolderIsSweptOnce) {
  // Stale and young files under as many subfolders as keys reach, so that both sweepers meet
  // many of them.
  std::vector<fs::path> stale;
  std::vector<fs::path> young;
  // None of these addresses is in a database, so age alone decides: 48 hours is past the one-day
  // limit and one hour is not.
  for (int i = 0; i < 400; ++i) {
    stale.push_back(cached("https://x/stale/" + std::to_string(i), PictureKind::Preview, "jpg", 48h, 3));
    young.push_back(cached("https://x/young/" + std::to_string(i), PictureKind::Icon, "png", 1h, 5));
  }
  PictureCache cache(folder, library_file, feed_file);
  const auto report = cache.sweep(now);
  ASSERT_TRUE(report);
  // 400 stale files of 3 bytes make 1,200 bytes. A subfolder handled by both sweepers and counted
  // twice, or one left out, would change these totals.
  EXPECT_EQ(report->files, 400u);
  EXPECT_EQ(report->bytes, 1200u);
  EXPECT_EQ(std::ranges::count_if(stale, [](const fs::path& path) { return fs::exists(path); }), 0);
  EXPECT_EQ(std::ranges::count_if(young, [](const fs::path& path) { return fs::exists(path); }), 400);
  EXPECT_EQ(cache.sweep(now)->files, 0u);
}

TEST_F(PictureCacheOverFiles, SweepRules) {
  // A leftover of an interrupted write goes by its age: at 48 hours it is removed, at one hour it
  // may belong to a write still going on.
  const auto partial_old =
      cached("https://x/1", PictureKind::Preview, "png.partial-0123456789abcdef0123456789abcdef", 48h);
  const auto partial_new =
      cached("https://x/2", PictureKind::Preview, "png.partial-0123456789abcdef0123456789abcdef", 1h);
  const auto young = cached("https://x/3", PictureKind::Preview, "jpg", 23h, 10);
  const auto stale = cached("https://x/4", PictureKind::Preview, "jpg", 25h, 20);
  // Four pictures of 30 days, each named by the library or the feed cache; being in use outweighs
  // age. The spaced address matches only because neither side trims it.
  const auto used_image = cached("https://example.com/one.png", PictureKind::Preview, "jpg", 30 * 24h);
  const auto used_icon = cached("https://example.com/favicon.ico", PictureKind::Icon, "png", 30 * 24h);
  const auto used_post = cached("https://feeds.example/post.jpg", PictureKind::Preview, "png", 30 * 24h);
  const auto used_spaced = cached("  https://example.com/spaced.ico", PictureKind::Icon, "svg", 30 * 24h);
  const auto fresh_timeout = cached("https://x/5", PictureKind::Preview, "miss", 23h, 0);
  const auto old_plain = cached("https://x/6", PictureKind::Icon, "miss", 8 * 24h, 0);
  const fs::path notes = folder / "ab" / "notes.txt";
  write_file(notes, "mine");
  set_age(notes, 30 * 24h);
  // An icon with the ending jpg is no name the parser accepts, so the sweep treats the file as
  // someone else's.
  const auto not_ours = cached("https://x/7", PictureKind::Icon, "jpg", 30 * 24h);
  // A proper picture name, but directly in the cache folder; the sweep removes files from the
  // subfolders only.
  const fs::path top_level = folder / (key + ".png");
  write_file(top_level, "top");
  set_age(top_level, 30 * 24h);
  // Between a day and a week a marker's content decides: a timeout has had its day, other misses
  // of pictures in use stay.
  const auto used_timeout = cached("https://example.com/one.png", PictureKind::Preview, "miss", 2 * 24h, 0);
  write_file(used_timeout, "timeout");
  // The age is set a second time because writing the content made the marker new again.
  set_age(used_timeout, 2 * 24h);
  const auto used_refused = cached("https://example.com/favicon.ico", PictureKind::Icon, "miss", 2 * 24h, 0);
  write_file(used_refused, "refused");
  set_age(used_refused, 2 * 24h);
  // A link is not the cache's file, whatever it is named and wherever it leads.
  const fs::path linked = picture_file_name(folder, picture_key("https://x/8"), PictureKind::Preview, "jpg");
  fs::create_directories(linked.parent_path());
  // The link leads to a picture that is itself due for removal, so judging it by its target would
  // delete it.
  fs::create_symlink(stale, linked);

  PictureCache cache(folder, library_file, feed_file);
  const auto report = cache.sweep(now);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->files, 4u);
  // In order: the old partial file, the stale picture, the empty marker, and the 7 bytes of the
  // word "timeout".
  EXPECT_EQ(report->bytes, 4u + 20u + 0u + 7u);
  for (const auto& gone : {partial_old, stale, old_plain, used_timeout}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& kept : {partial_new, young, used_image, used_icon, used_post, used_spaced, fresh_timeout, notes,
                           not_ours, top_level, used_refused}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // Its target has been swept, so exists() would follow the link and answer false; is_symlink
  // looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(linked));
}

TEST_F(PictureCacheOverFiles, SizeCapRemovesTheOldestFirst) {
  // Twelve sparse files of 100 MiB (1.2 GiB), all young, so only the cap can remove them; a
  // file of someone else's beside them does not count.
  std::vector<fs::path> files;
  for (int i = 0; i < 12; ++i) {
    // Each file is a minute younger than the one before: the first is 3,600 seconds old and the
    // last 2,940, so the removal order is fixed by the index.
    files.push_back(cached("https://x/big/" + std::to_string(i), PictureKind::Preview, "jpg",
                           std::chrono::seconds(3600 - i * 60), 100ull * 1024 * 1024));
  }
  const fs::path other = folder / "00" / "other.bin";
  write_file(other, "");
  // If these 500 MiB counted towards the total, more than three pictures would have to go.
  fs::resize_file(other, 500ull * 1024 * 1024);
  PictureCache cache(folder, library_file, feed_file);
  const auto report = cache.sweep(now);
  ASSERT_TRUE(report);
  // Removing two still leaves 1,048,576,000 bytes, which is over the limit, so the third has to go
  // as well.
  EXPECT_EQ(report->files, 3u) << "12 × 100 MiB less 3 is 943,718,400 bytes, the first total under 966,367,639";
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(fs::exists(files[static_cast<std::size_t>(i)]), i >= 3) << i;
  }
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(PictureCacheOverFiles, ADatabaseFailureSweepsNothing) {
  const auto stale = cached("https://x/4", PictureKind::Preview, "jpg", 25h);
  PictureCache cache(folder, dir / "missing.db", feed_file);
  // An unreadable library must not look like an empty one, or the pictures in use would be deleted
  // as unused.
  EXPECT_EQ(cache.sweep(now), std::nullopt);
  EXPECT_TRUE(fs::exists(stale));
}

TEST(PictureCachePause, FiveFailuresInARowPauseAMinute) {
  testing::TempDir dir;
  // The time is passed in with each call, so the minute's pause is checked without waiting for it.
  const auto start = PauseClock::now();
  PictureCache cache(dir / "thumbs", dir / "library.db", std::nullopt);
  for (int i = 0; i < 4; ++i) {
    cache.note_fetch_outcome(false, start);
  }
  cache.note_fetch_outcome(true, start);
  cache.note_fetch_outcome(false, start);
  EXPECT_FALSE(cache.fetching_paused(start)) << "four failures and a success start the count again";
  // One failure has counted since the success, so these four make five in a row and start the
  // pause. It covers 59 seconds after the start but ends at exactly 60.
  for (int i = 0; i < 4; ++i) {
    cache.note_fetch_outcome(false, start);
  }
  EXPECT_TRUE(cache.fetching_paused(start + 59s));
  EXPECT_FALSE(cache.fetching_paused(start + 60s));
  EXPECT_FALSE(cache.fetching_paused(start + 61s));
}

TEST(PictureCacheStart, MakesTheFolderAndKeepsTheFirstCache) {
  testing::TempDir dir;
  PictureCacheSlot slot;
  start_picture_cache(slot, dir / "library.db", std::nullopt, tessalytack::testing::system_clock());
  const auto first = slot.current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->folder(), dir / "thumbs");
  EXPECT_TRUE(fs::is_directory(dir / "thumbs"));
  // Starting again, even with a feed cache this time, keeps the cache already in the slot.
  start_picture_cache(slot, dir / "library.db", dir / "feeds.db", tessalytack::testing::system_clock());
  EXPECT_EQ(slot.current(), first);
  slot.stop();
}

TEST_F(PictureCacheOverFiles, AReopenedLibraryIsFollowedByTheCacheStartedFirst) {
  PictureCacheSlot slot;
  start_picture_cache(slot, library_file, feed_file, tessalytack::testing::system_clock());
  const auto cache = slot.current();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->source_url(BookmarkImage{1}), "https://example.com/one.png");
  const fs::path restored = dir / "restored.db";
  {
    db::Connection library = testing::open_fresh_library(restored);
    add_bookmark(library, 1, "https://example.com/restored.png", std::nullopt);
  }
  fs::rename(restored, library_file);
  // Counted after the first start, so the running sweep loop is included and a second one would
  // raise the number.
  const std::size_t threads = running_threads();
  start_picture_cache(slot, library_file, feed_file, tessalytack::testing::system_clock());
  EXPECT_EQ(slot.current(), cache);
  EXPECT_EQ(running_threads(), threads) << "the reopen starts no second sweep loop";
  EXPECT_EQ(cache->source_url(BookmarkImage{1}), "https://example.com/restored.png");
  slot.stop();
}

TEST_F(PictureCacheOverFiles, AStoppedSweepRemovesNothingMore) {
  std::vector<fs::path> stale;
  for (int i = 0; i < 50; ++i) {
    stale.push_back(cached("https://x/stale/" + std::to_string(i), PictureKind::Preview, "jpg", 48h));
  }
  PictureCache cache(folder, library_file, feed_file);
  std::stop_source stop;
  // Stopped before the sweep begins, so the outcome does not depend on timing.
  stop.request_stop();
  const auto report = cache.sweep(now, stop.get_token());
  ASSERT_TRUE(report) << "a stopped sweep still tells what it did";
  EXPECT_EQ(report->files, 0u);
  EXPECT_EQ(std::ranges::count_if(stale, [](const fs::path& path) { return fs::exists(path); }), 50);
  // The same files go once no stop is requested, which shows that the stop alone had kept them.
  EXPECT_EQ(cache.sweep(now)->files, 50u);
}

} // namespace
} // namespace tessalytack::pictures
