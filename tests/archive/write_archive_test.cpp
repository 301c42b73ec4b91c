// Making the library archive from a real library folder: its layout and entry options as other
// ZIP readers see them, the round trip through verified unpacking, and the writer's failures.
#include "archive/archive_support.hpp"

#include "archive/library_archive.hpp"
#include "archive/verify_archive.hpp"
#include "archive/write_archive.hpp"
#include "db/connection.hpp"
#include "library_state/library_files.hpp"
#include "support/captured_diag.hpp"
#include "support/fake_clock.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalytack::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes archives from a library folder built on disk and examines them with Python's zipfile, with
// unzip and with the project's own verified unpacking. The fixture creates a library with one
// bookmark; tests add a feed cache, offline pages or working files as they need, then call
// `write_archive` and compare entries, permissions, the returned manifest and the names left
// beside the archive. Failure tests damage, lock or change the sources and look for leftovers. The
// tests at the end check the rules for names, compression, the computer name and the manifest
// without writing an archive.
unsigned mode_of(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 0777;
}

// One line per entry in archive order: the name and the ZIP method number, 8 for deflated and 0
// for stored. Python reads the file, so the result does not depend on this project's own reader.
std::string zip_listing(const fs::path& archive) {
  const fs::path out = archive.native() + ".listing";
  // Paths go into the shell command between single quotes, so they must not contain one.
  EXPECT_EQ(
      testing::run_command(std::string(testing::kPython) +
                           " -c 'import sys, zipfile\n"
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type)' '" +
                           archive.string() + "' > '" + out.string() + "'"),
      0);
  std::string text = testing::read_file(out);
  // The listing is written beside the archive; left there, it would show up in later checks of
  // that folder.
  fs::remove(out);
  return text;
}

class WriteArchive : public ::testing::Test {
protected:
  // The connection goes out of scope with this method, so the tests start with a library that the
  // fixture no longer holds open.
  void SetUp() override {
    library_ = dir_ / "library" / "tessalytack.db";
    fs::create_directories(library_.parent_path());
    db::Connection connection = testing::open_fresh_library(library_);
    testing::insert_link_row(connection, "https://example.org/kept");
  }

  // The cache lies in the library's folder as `feeds.db`, the name under which it appears in the
  // archive.
  void add_feed_cache() {
    auto feeds = db::Connection::open(library_.parent_path() / "feeds.db", db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(feeds);
    ASSERT_TRUE(feeds->execute_batch("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT);"
                                     "INSERT INTO items (title) VALUES ('one'), ('two');"));
  }

  // The names probe order and compression. `photo.JPG` and `photo.jpg.html` differ in their last
  // extension, and `a/x.html` with `a.html` shows whether paths sort by part or as plain text. The
  // 2000 dots give deflate something to shrink.
  void add_offline_tree() {
    const fs::path offline = library_.parent_path() / "offline";
    for (const char* name : {"b.html", "a/x.html", "a.html", "photo.JPG", "photo.jpg.html"})
      testing::put_file(offline / name, std::string("<p>") + name + std::string(2000, '.') + "</p>");
    // Working names of SQLite and of the offline copies, a link and an empty folder: none is archived.
    for (const char* name : {"page.html.tmp", "x-wal", "x-shm", "download.part", ".partial-1234/index.html",
                             ".old-5/index.html", "a/.partial-9/index.html"})
      testing::put_file(offline / name, "working");
    fs::create_directories(offline / "empty");
    // The link leads to the library itself, so following it would put the library's bytes into the
    // archive a second time.
    fs::create_symlink("../tessalytack.db", offline / "link.html");
  }

  // Shows the working files and snapshot folders that a run might leave next to its result.
  std::vector<std::string> names_beside(const fs::path& archive) { return testing::names_in(archive.parent_path()); }

  testing::TempDir dir_;
  fs::path library_;
  const Computer computer_{.id = "computer-1", .name = "desk"};
  // Now, so that the snapshots the sweep test ages by the file system's clock compare with it.
  const testing::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(WriteArchive, RoundTripsAFullLibraryFolder) {
  add_feed_cache();
  add_offline_tree();
  const fs::path archive = dir_ / "staging" / "tessalytack-desk.zip";
  auto written = write_archive(library_, computer_, archive, clock_);
  ASSERT_TRUE(written) << pack_error_text(written.error());

  // `a/x.html` precedes `a.html` because paths are compared part by part and `a` sorts before
  // `a.html`; as plain text the dot would sort before the slash. Only `photo.JPG` is stored: the
  // extension is matched without regard to case, and just the last one counts.
  EXPECT_EQ(zip_listing(archive), "manifest.json 8\n"
                                  "tessalytack.db 8\n"
                                  "feeds.db 8\n"
                                  "offline/a/x.html 8\n"
                                  "offline/a.html 8\n"
                                  "offline/b.html 8\n"
                                  "offline/photo.JPG 0\n"
                                  "offline/photo.jpg.html 8\n");
  EXPECT_EQ(testing::run_command("unzip -tq '" + archive.string() + "' > /dev/null"), 0);
  EXPECT_EQ(
      testing::run_command(std::string(testing::kPython) + " -m zipfile -t '" + archive.string() + "' > /dev/null"), 0);
  EXPECT_EQ(mode_of(archive), 0600u);
  EXPECT_EQ(names_beside(archive), std::vector<std::string>{"tessalytack-desk.zip"});
  EXPECT_EQ(written->schema, 1u);
  EXPECT_EQ(written->app_version, "0.1.0");
  EXPECT_EQ(written->computer, computer_);
  // The time comes from the injected clock, so it can be compared exactly.
  EXPECT_EQ(written->created_at, manifest_time_text(clock_.utc_now()));

  const fs::path unpacked = dir_ / "fresh" / "unpack";
  auto verified = verify_archive_contents(archive, unpacked);
  ASSERT_TRUE(verified) << pack_error_text(verified.error());
  // The manifest read from the ZIP must equal the one returned by the writer, field by field as
  // Manifest defines equality.
  EXPECT_EQ(*verified, *written);
  EXPECT_EQ(manifest_fingerprint(*verified), manifest_fingerprint(*written));
  for (const char* name : {"a/x.html", "a.html", "b.html", "photo.JPG", "photo.jpg.html"})
    EXPECT_EQ(testing::read_file(unpacked / "offline" / name),
              testing::read_file(library_.parent_path() / "offline" / name));
  // Unpacked files and folders are open to the owner only, including `fresh`, a parent that did
  // not exist before.
  EXPECT_EQ(mode_of(unpacked / "tessalytack.db"), 0600u);
  EXPECT_EQ(mode_of(unpacked / "offline" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);
  auto copy = db::Connection::open(unpacked / "tessalytack.db", db::OpenMode::ReadOnly);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->execute_batch("SELECT count(*) FROM bookmarks"));

  // The fingerprint a destination records is the manifest's.
  auto fingerprint = archive_with_fingerprint(computer_, library_, dir_ / "staging" / "second.zip", clock_);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, manifest_fingerprint(*written));
}

TEST_F(WriteArchive, WithoutFeedCacheAndOfflineTwoEntries) {
  // A bare destination name works in the working folder.
  const fs::path previous = fs::current_path();
  fs::create_directories(dir_ / "work");
  // The working folder belongs to the whole process. It is restored before the first ASSERT, which
  // would otherwise return early and leave later tests in a folder that is about to be removed.
  fs::current_path(dir_ / "work");
  auto written = write_archive(library_, computer_, "plain.zip", clock_);
  fs::current_path(previous);
  ASSERT_TRUE(written) << pack_error_text(written.error());
  EXPECT_EQ(zip_listing(dir_ / "work" / "plain.zip"), "manifest.json 8\ntessalytack.db 8\n");
  // Two entries in the ZIP but one in the manifest, which does not list itself.
  ASSERT_EQ(written->files.size(), 1u);
  EXPECT_EQ(testing::names_in(dir_ / "work"), std::vector<std::string>{"plain.zip"});
}

TEST_F(WriteArchive, TheAccountAndSyncSecretsStayOut) {
  // The session's tokens and this device's keys belong to this computer, not to a copy that
  // travels to a bucket or another computer.
  for (const char* name : {"account.json", "sync-key.json", "sync-device.json", "account.json.tmp"})
    testing::put_file(library_.parent_path() / name, R"({"session":{"access_token":"secret"}})");
  const fs::path archive = dir_ / "staging" / "secrets.zip";
  auto written = write_archive(library_, computer_, archive, clock_);
  ASSERT_TRUE(written) << pack_error_text(written.error());
  // The exact listing is compared, so a further file from the library's folder would fail the test
  // whatever its name.
  EXPECT_EQ(zip_listing(archive), "manifest.json 8\ntessalytack.db 8\n");
  ASSERT_EQ(written->files.size(), 1u);
}

TEST_F(WriteArchive, LockedFeedCacheIsLeftOut) {
  add_feed_cache();
  // Has to exist before the archive is made, or the message would go uncaught.
  testing::CapturedDiag diag;
  // A default std::expected holds a value, so it counts as success before the callback runs; the
  // listing below proves that an archive was really written.
  std::expected<Manifest, PackError> written;
  testing::while_locked_by_another_process(library_.parent_path() / "feeds.db", [&] {
    written = write_archive(library_, computer_, dir_ / "out" / "a.zip", clock_);
  });
  ASSERT_TRUE(written) << pack_error_text(written.error());
  EXPECT_EQ(zip_listing(dir_ / "out" / "a.zip"), "manifest.json 8\ntessalytack.db 8\n");
  // A locked cache costs one message and the cache entry, not the archive: the library is still
  // packed.
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("The archive leaves out the feed cache: ")) << diag.lines()[0];
}

TEST_F(WriteArchive, DamagedLibraryLeavesNoWorkingName) {
  testing::damage_an_index(library_);
  const fs::path archive = dir_ / "out" / "a.zip";
  fs::create_directories(archive.parent_path());
  // An older archive under the same name must survive a failed run byte for byte, so it may be
  // replaced only once the new one is complete.
  testing::put_file(archive, "the archive of yesterday");
  auto written = write_archive(library_, computer_, archive, clock_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, PackErrorKind::NoSnapshot);
  EXPECT_TRUE(pack_error_text(written.error())
                  .starts_with("no snapshot of tessalytack.db: the library is damaged, no copy was made: "))
      << pack_error_text(written.error());
  EXPECT_EQ(names_beside(archive), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(testing::read_file(archive), "the archive of yesterday");
}

// The manifest is the first entry and holds the hashes of the files, so they are read once before
// it is written and again when they are packed. The hook changes a page between the two readings.
TEST_F(WriteArchive, FilesChangedBetweenThePassesFail) {
  add_offline_tree();
  const fs::path page = library_.parent_path() / "offline" / "b.html";
  const std::string original = testing::read_file(page);
  // The page has 2013 bytes. The second change keeps that size, so only the hash can reveal it;
  // the others make it 2017 or 2012 bytes long or remove it, and a missing page gets the same
  // message.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"deleted", [&] { fs::remove(page); }},
      {"same size, other bytes", [&] { testing::put_file(page, std::string(original.size(), 'x')); }},
      {"grown", [&] { testing::put_file(page, original + "more"); }},
      {"shrunk", [&] { testing::put_file(page, original.substr(1)); }},
  };
  for (const auto& [label, change] : changes) {
    // Undoes the change of the previous round, which may have deleted the page.
    testing::put_file(page, original);
    const fs::path archive = dir_ / "out" / "a.zip";
    auto written = write_archive(library_, computer_, archive, clock_, {.between_passes = change});
    ASSERT_FALSE(written) << label;
    EXPECT_EQ(pack_error_text(written.error()), "offline/b.html changed while the archive was made") << label;
    // The folder itself may stay, but neither an archive nor a working file may be in it.
    EXPECT_EQ(testing::names_in(archive.parent_path()), std::vector<std::string>{}) << label;
  }
}

// Two conditions decide what is swept: the name must have the form of a snapshot folder, and it
// must be old. The fresh one fails the second, as it may belong to a run in progress, and
// `.notes.snapshots-x.tmp` fails the first although it is aged too. The stale folder carries
// another archive's name, so the sweep is not limited to `a.zip`.
TEST_F(WriteArchive, LeftoversOfKilledRunsAreCleared) {
  const fs::path staging = dir_ / "staging";
  const std::string stale_snapshot = ".old.zip.snapshots-0123456789abcdef0123456789abcdef.tmp";
  const std::string fresh_snapshot = ".other.zip.snapshots-fedcba9876543210fedcba9876543210.tmp";
  testing::put_file(staging / stale_snapshot / "tessalytack.db", "a whole library");
  testing::put_file(staging / fresh_snapshot / "tessalytack.db", "a run going on now");
  testing::put_file(staging / "a.zip.part", "half an archive");
  testing::put_file(staging / ".notes.snapshots-x.tmp" / "kept", "not one of ours");
  // Access and modification time, in the order utimensat expects.
  const timespec two_days_ago[2] = {{.tv_sec = ::time(nullptr) - 2 * 86400, .tv_nsec = 0},
                                    {.tv_sec = ::time(nullptr) - 2 * 86400, .tv_nsec = 0}};
  // Must follow the `put_file` calls: creating a file in a folder sets that folder's modification
  // time to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, (staging / stale_snapshot).c_str(), two_days_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (staging / ".notes.snapshots-x.tmp").c_str(), two_days_ago, 0), 0);

  auto written = write_archive(library_, computer_, staging / "a.zip", clock_);
  ASSERT_TRUE(written) << pack_error_text(written.error());
  EXPECT_EQ(testing::names_in(staging), (std::vector<std::string>{".notes.snapshots-x.tmp", fresh_snapshot, "a.zip"}));
}

TEST(ArchiveRules, LeftOutNamesAndEntryOptions) {
  // Suffixes are tested on the name, the prefixes `.partial-` and `.old-` on each part of the
  // path, so files inside such a folder are left out as well.
  for (const char* name : {"offline/page.html.tmp", "offline/x-wal", "offline/x-shm", "offline/a/b.part",
                           "offline/.partial-1/index.html", "offline/a/.old-2", "offline/.old-"})
    EXPECT_TRUE(is_left_out_of_archive(name)) << name;
  // Near misses that stay in: case matters for `-wal`, the prefix must begin a part and include
  // its hyphen, and `tmp` without a dot is an ordinary name.
  for (const char* name : {"offline/page.html", "offline/x-WAL", "offline/a.partial-1/x", "offline/old-2",
                           "offline/tmp", "offline/.partial"})
    EXPECT_FALSE(is_left_out_of_archive(name)) << name;

  // The last extension decides, in either case, and it needs a dot: `jpg` alone is deflated.
  for (const char* stored : {"a.jpg", "a.JPEG", "x/y.png", "a.Gif", "a.webp", "a.avif", "a.zip", "a.tar.gz"})
    EXPECT_EQ(entry_options(stored, 1).method, ZipMethod::stored) << stored;
  for (const char* deflated : {"manifest.json", "a.jpg.html", "a.gzip", "tessalytack.db", "jpg"})
    EXPECT_EQ(entry_options(deflated, 1).method, ZipMethod::deflated) << deflated;
  // 4294967295 is 0xFFFFFFFF, which a 32-bit ZIP size field reserves to point to the ZIP64 record.
  // The largest size that fits without it is therefore one less.
  EXPECT_FALSE(entry_options("a", 4'294'967'294).large);
  EXPECT_TRUE(entry_options("a", 4'294'967'295).large);
  // 0100644 is a regular file, readable by everyone and writable by its owner.
  EXPECT_EQ(entry_options("a", 1).unix_mode, 0100644u);
}

// Only the endings `.local` and `.lan` are dropped; another domain stays. If nothing remains, the
// name falls back to `Computer`, so it is not empty.
TEST(ArchiveRules, ComputerName) {
  EXPECT_EQ(computer_name_from("desk.local"), "desk");
  EXPECT_EQ(computer_name_from("desk.lan"), "desk");
  EXPECT_EQ(computer_name_from("desk.example"), "desk.example");
  EXPECT_EQ(computer_name_from(".local"), "Computer");
  EXPECT_EQ(computer_name_from(""), "Computer");
  EXPECT_FALSE(computer_name().empty());
}

TEST(Manifest, JsonFormTimesAndFingerprint) {
  using std::chrono::sys_days;
  const auto base = sys_days{std::chrono::year{2026} / 12 / 14} + 2h + 45min + 11s;
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms gives `.250`, 250
  // µs `.000250` and 1 ns nine digits.
  EXPECT_EQ(manifest_time_text(base), "2026-12-14T02:45:11Z");
  EXPECT_EQ(manifest_time_text(base + 250ms), "2026-12-14T02:45:11.250Z");
  EXPECT_EQ(manifest_time_text(base + 250us), "2026-12-14T02:45:11.000250Z");
  EXPECT_EQ(manifest_time_text(base + 1ns), "2026-12-14T02:45:11.000000001Z");

  Manifest manifest{.schema = 1,
                    .app_version = "0.1.0",
                    .computer = {.id = "c1", .name = "desk"},
                    .created_at = "2026-12-14T02:45:11Z",
                    .files = {}};
  // The exact text is fixed: two spaces per level, members in this order, an empty list as `[]`
  // and no line break at the end.
  EXPECT_EQ(manifest_json(manifest), "{\n  \"schema\": 1,\n  \"app_version\": \"0.1.0\",\n  \"computer\": {\n"
                                     "    \"id\": \"c1\",\n    \"name\": \"desk\"\n  },\n"
                                     "  \"created_at\": \"2026-12-14T02:45:11Z\",\n  \"files\": []\n}");
  // With no files this is the SHA-256 of empty input, so the version, computer and time contribute
  // nothing to it.
  EXPECT_EQ(manifest_fingerprint(manifest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  manifest.files = {{.path = "tessalytack.db", .size = 10, .sha256 = std::string(64, 'a')},
                    {.path = "offline/a.html", .size = 3, .sha256 = std::string(64, 'b')},
                    {.path = "offline/a", .size = 0, .sha256 = std::string(64, 'c')}};
  // A failed parse falls back to an empty Manifest, which differs from this one and fails the
  // comparison.
  EXPECT_EQ(parse_manifest(manifest_json(manifest)).value_or(Manifest{}), manifest);
  const std::string fingerprint = manifest_fingerprint(manifest);
  Manifest other = manifest;
  other.created_at = "2027-01-01T00:00:00Z";
  other.computer = {.id = "c2", .name = "laptop"};
  other.app_version = "0.2.0";
  // Swaps the first and last file; the fingerprint must not depend on the order of the list.
  std::swap(other.files[0], other.files[2]);
  EXPECT_EQ(manifest_fingerprint(other), fingerprint);
  // The middle file was not moved by the swap, so its size, 3 before, is the only relevant
  // difference.
  other.files[1].size = 4;
  EXPECT_NE(manifest_fingerprint(other), fingerprint);
  // Starts again from the original, so that one changed hash digit alone has to alter the
  // fingerprint.
  other = manifest;
  other.files[0].sha256[0] = 'd';
  EXPECT_NE(manifest_fingerprint(other), fingerprint);
}

} // namespace
} // namespace tessalytack::archive
