// Bucket settings, secrets and archive names without a server: settings made tidy and their
// places, the secrets file (its form, its mode, what does not read, the roll-back of a save that
// could not be finished), the archive names and keys and the choices made over lists of keys.
#include "backup/archive_names.hpp"
#include "backup/backup_folder_state.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_settings.hpp"
#include "backup/secret_service.hpp"
#include "commands/headless.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

namespace tessalytack::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a UTC time to the second: at(2025, 1, 2, 3, 4, 5) is 2025-01-02T03:04:05Z.
std::chrono::sys_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// A file that does not open gives an empty string, the same as an empty file, so tests that care
// about the difference ask fs::exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream closes on return, so the next reader finds the text
// complete.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(BucketSettings, NormalisingAndPlaces) {
  // The blanks include a tab, a no-break space and an ideographic space, so trimming only ASCII
  // spaces would not pass. The capitals in the host stay as typed; only bucket_place evens them
  // out.
  const records::BucketSettings typed{.endpoint = " \u00a0https://S3.Example.com///\t",
                                      .region = " eu ",
                                      .bucket = " b ",
                                      .prefix = "  //tack",
                                      .key_id = "\u3000id\u3000"};
  const records::BucketSettings tidy = normalize_bucket_settings(typed);
  EXPECT_EQ(tidy.endpoint, "https://S3.Example.com");
  EXPECT_EQ(tidy.region, "eu");
  EXPECT_EQ(tidy.bucket, "b");
  // Blanks go first, then the leading slashes, and one slash is added at the end.
  EXPECT_EQ(tidy.prefix, "tack/");
  EXPECT_EQ(tidy.key_id, "id");
  // A prefix of nothing but slashes and blanks becomes empty, not a single slash. One that already
  // ends in a slash is left as it is, so normalising twice changes nothing.
  for (const auto& [prefix, normal] : std::vector<std::pair<std::string, std::string>>{
           {"/", ""}, {" // ", ""}, {"", ""}, {"a/b/", "a/b/"}, {"a/b", "a/b/"}})
    EXPECT_EQ(normalize_bucket_settings({.prefix = prefix}).prefix, normal) << prefix;

  // Normalises before asking for the place, so each case below tests both steps together.
  const auto place = [](std::string endpoint, std::string bucket = "b") {
    return bucket_place(normalize_bucket_settings({.endpoint = std::move(endpoint), .bucket = std::move(bucket)}));
  };
  EXPECT_EQ(place("https://s3.example.com"), "https://s3.example.com|b|");
  // The case of scheme and host, the default port 443 and a path make no difference to the place.
  // Another port does, and so does the case of the bucket name.
  EXPECT_EQ(place("HTTPS://S3.EXAMPLE.COM:443/some/path/"), place("https://s3.example.com"));
  EXPECT_NE(place("https://s3.example.com:8443"), place("https://s3.example.com"));
  EXPECT_NE(place("https://s3.example.com", "B"), place("https://s3.example.com"));
  // Text that does not parse as a URL still gets a place: it is put in lower case and used whole.
  EXPECT_EQ(place("Not A URL"), "not a url|b|");
}

// Each test gets its own folder. The state is loaded by the path of the library database, and the
// secrets file and the destination list lie beside that path.
class Secrets : public ::testing::Test {
protected:
  fs::path secrets_file() const { return dir_ / "backup-bucket-keys.json"; }
  // Each call loads anew from the folder, so a test calls it once and keeps the result.
  std::shared_ptr<BackupFolderState> state() { return BackupFolderState::load(dir_ / "tessalytack.db"); }

  testing::TempDir dir_;
  commands::RecordingSink sink_;
};

TEST_F(Secrets, WrittenCompactSortedAndOwnerOnlyAndGoneWithTheLastMember) {
  const auto destinations = state();
  const records::BucketSettings settings{.endpoint = "https://s3.example.com", .bucket = "b"};
  const auto first = save_bucket_destination(*destinations, sink_, settings, "zz-secret", std::nullopt);
  ASSERT_TRUE(first);
  auto second_settings = settings;
  // A different prefix alone is enough for the same bucket to be accepted as a second destination.
  second_settings.prefix = "other/";
  // The quotes in this secret must come out escaped in the JSON file.
  const auto second = save_bucket_destination(*destinations, sink_, second_settings, "aa \"secret\"", std::nullopt);
  ASSERT_TRUE(second);
  // The ids are not known beforehand, so the expected text is put in order here. The pair refers
  // to the strings inside first and second, which must outlive it.
  const auto [low, high] = std::minmax(*first, *second);
  const std::string low_secret = low == *first ? "zz-secret" : "aa \\\"secret\\\"";
  const std::string high_secret = high == *first ? "zz-secret" : "aa \\\"secret\\\"";
  EXPECT_EQ(read_text(secrets_file()),
            "{\"" + low + "\":\"" + low_secret + "\",\"" + high + "\":\"" + high_secret + "\"}");
  struct stat facts {};
  ASSERT_EQ(::stat(secrets_file().c_str(), &facts), 0);
  // The mask drops the file type bits and keeps the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  // Never in the destination list.
  EXPECT_EQ(read_text(dir_ / "backup-folder.json").find("secret"), std::string::npos);

  // The same settings as the first save, with another secret: the place decides whether a bucket
  // is taken, not the secret.
  const auto taken = save_bucket_destination(*destinations, sink_, settings, "s", std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "The bucket is in the list already");
  EXPECT_EQ(taken.error().detail, error::ErrorDetail::backup_folder_taken);

  // A removed destination's secret goes; with the last one the file goes.
  for (const std::string& id : {*first, *second}) {
    // The snapshot is a copy, so the loop below does not walk the live list while secrets are
    // being dropped. The list holds only buckets here; std::get would throw on a folder.
    const BackupFolderFile file = destinations->snapshot();
    for (const Destination& each : file.destinations)
      if (std::get<records::BucketEntry>(each).id == id)
        forget_removed_bucket(*destinations, std::get<records::BucketEntry>(each), {});
  }
  EXPECT_FALSE(fs::exists(secrets_file()));
}

TEST_F(Secrets, WhatDoesNotReadAndWhatDoes) {
  const auto destinations = state();
  // In turn: not an object, a value that is not a string, text after the object, an empty file and
  // an object that is not closed. All give the same message.
  for (const std::string_view text : {"[]", "{\"a\":1}", "{\"a\":\"b\"} x", "", "{\"a\":\"b\""}) {
    write_text(secrets_file(), text);
    const auto read = read_bucket_secrets(*destinations);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "the bucket secrets file does not read") << text;
  }
  // Blanks around the object are fine, and of two members with the same name the last one counts.
  write_text(secrets_file(), " {\"a\":\"first\",\"a\":\"second\"}\n");
  const auto twice = read_bucket_secrets(*destinations);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (BucketSecrets{{"a", "second"}}));
  fs::remove(secrets_file());
  // A missing file means no secrets yet and is no error, unlike the empty file above.
  EXPECT_EQ(read_bucket_secrets(*destinations), BucketSecrets{});
}

TEST_F(Secrets, ResolvingASavedOrAGivenBucket) {
  const auto destinations = state();
  const auto id = save_bucket_destination(*destinations, sink_, {.endpoint = "https://s3.example.com", .bucket = "b"},
                                          "the-secret", std::nullopt);
  ASSERT_TRUE(id);
  const auto saved = resolve_bucket(*destinations, BucketSaved{*id});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->second, "the-secret");
  const auto unknown = resolve_bucket(*destinations, BucketSaved{"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No such bucket");
  EXPECT_EQ(unknown.error().code, error::ErrorCode::not_found);

  // A damaged file is an internal error, kept apart from the not_found of an unknown id.
  write_text(secrets_file(), "{}x");
  const auto damaged = resolve_bucket(*destinations, BucketSaved{*id});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, error::ErrorCode::internal);
  EXPECT_EQ(damaged.error().message, "the bucket secrets file does not read");
  // Given settings never read the file.
  const auto given =
      resolve_bucket(*destinations, BucketGiven{{.endpoint = " https://h/ ", .bucket = "b", .prefix = "p"}, "s"});
  // The secrets file is still damaged at this point, so success shows that the given secret was
  // used. Given settings are normalised as well: the blanks and the slash go, and the prefix gets
  // its slash.
  ASSERT_TRUE(given);
  EXPECT_EQ(given->first.endpoint, "https://h");
  EXPECT_EQ(given->first.prefix, "p/");

  // This file reads well but has no member for the id, which gives a message of its own.
  write_text(secrets_file(), "{}");
  const auto gone = resolve_bucket(*destinations, BucketSaved{*id});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The bucket's secret is gone");
}

TEST_F(Secrets, ASaveWhoseListCannotBeWrittenTakesItsSecretBack) {
  const auto destinations = state();
  ASSERT_TRUE(save_bucket_destination(*destinations, sink_, {.endpoint = "https://a.example", .bucket = "b"}, "one",
                                      std::nullopt));
  const std::string before = read_text(secrets_file());
  // A directory in the place of the list's temporary file makes saving the list fail, while the
  // secrets file can still be written.
  fs::create_directory(dir_ / "backup-folder.json.tmp");
  const auto failed = save_bucket_destination(*destinations, sink_, {.endpoint = "https://b.example", .bucket = "b"},
                                              "two", std::nullopt);
  ASSERT_FALSE(failed);
  // Compared byte for byte: the secret of the first bucket must survive, and nothing of the second
  // may stay.
  EXPECT_EQ(read_text(secrets_file()), before);
  // The list in memory must not keep the bucket whose save failed either.
  EXPECT_EQ(destinations->snapshot().destinations.size(), 1u);
}

// A keyring that keeps its items in memory, as the desktop's Secret Service would.
class MemoryKeeper final : public SecretKeeper {
public:
  // Storing under an id that is already there replaces its secret.
  std::expected<void, std::string> store(const std::string& id, const std::string& secret) override {
    items[id] = secret;
    return {};
  }
  // An unknown id is a success without a value; the error side is for a keyring that fails, which
  // this one does not do.
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& id) override {
    const auto found = items.find(id);
    return found == items.end() ? std::nullopt : std::optional(found->second);
  }
  // Clearing an id that is not there succeeds too.
  std::expected<void, std::string> clear(const std::string& id) override {
    items.erase(id);
    return {};
  }
  // Public, so that tests can compare the whole content of the keyring.
  std::map<std::string, std::string> items;
};

TEST_F(Secrets, WithAKeyringNoSecretIsWrittenToAFile) {
  const auto destinations = state();
  const auto keeper = std::make_shared<MemoryKeeper>();
  // The keeper is set before the first save, so that the secret goes straight to it. The test
  // shares ownership and can look inside afterwards.
  destinations->keep_secrets_in(keeper);
  const records::BucketSettings settings{.endpoint = "https://s3.example.com", .bucket = "b"};
  const auto id = save_bucket_destination(*destinations, sink_, settings, "kept-secret", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_FALSE(fs::exists(secrets_file()));
  EXPECT_EQ(keeper->items, (std::map<std::string, std::string>{{*id, "kept-secret"}}));
  const auto resolved = resolve_bucket(*destinations, BucketSaved{*id});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->second, "kept-secret");
  // Gathering all secrets goes through the keyring as well, not just resolving one bucket.
  EXPECT_EQ(bucket_secrets(*destinations), (BucketSecrets{{*id, "kept-secret"}}));

  // A list that cannot be saved takes the new item back out of the keyring.
  fs::create_directory(dir_ / "backup-folder.json.tmp");
  EXPECT_FALSE(save_bucket_destination(*destinations, sink_, {.endpoint = "https://other.example", .bucket = "b"},
                                       "second", std::nullopt));
  EXPECT_EQ(keeper->items.size(), 1u);
  // Out of the way again, so that the list can be written from here on.
  fs::remove(dir_ / "backup-folder.json.tmp");

  // Index 0 is the only destination, since the failed save added none.
  forget_removed_bucket(*destinations, std::get<records::BucketEntry>(destinations->snapshot().destinations[0]), {});
  EXPECT_TRUE(keeper->items.empty());
}

// With no session bus, or a bus on which no keyring answers, the secrets stay in the file.
TEST(SecretService, NoneWhereNothingAnswers) {
  // The value is copied into a string before unsetenv, because the pointer from getenv may not
  // stay valid after the environment changes. The optional keeps a variable that was not set apart
  // from one that was empty.
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(desktop_secret_keeper(), nullptr);

  // The daemon prints its address and then its process id on standard output, and goes to the
  // background, so run_child returns while the bus keeps running.
  const auto bus = testing::run_child(
      {.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"},
       .timeout = std::chrono::seconds(20)});
  // Where dbus-daemon does not start, this half is left out and the test can still pass.
  if (bus.exit_code == 0) {
    std::istringstream lines(bus.out);
    std::string address;
    std::string pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // An EXPECT and not an ASSERT, so that after a failure the daemon is still stopped and the
    // environment put back.
    EXPECT_EQ(desktop_secret_keeper(), nullptr);
    ::kill(std::stoi(pid), SIGTERM);
  }
  // Later tests in the same process must find the variable as it was, which includes not being set
  // at all.
  if (kept)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(ArchiveNames, SlugsNamesAndKeys) {
  // Letters become lower case, and each run of other characters becomes one hyphen, with none left
  // at the ends. É and é are not ASCII, so only the t stays. The limit is 40: 39 letters, a hyphen
  // and b make 41, the cut leaves a hyphen at the end, and that goes too, leaving 39.
  for (const auto& [name, slug] :
       std::vector<std::pair<std::string, std::string>>{{"Work Laptop (2)", "work-laptop-2"},
                                                        {"--\u00c9t\u00e9--", "t"},
                                                        {"!!!", "computer"},
                                                        {std::string(60, 'a'), std::string(40, 'a')},
                                                        {std::string(39, 'a') + " b", std::string(39, 'a')}})
    EXPECT_EQ(computer_slug(name), slug) << name;

  // The last argument chooses the ending: true gives .tva, false gives .zip, and parsing turns the
  // ending back into the flag.
  EXPECT_EQ(archive_object_name("Work Laptop", at(2025, 1, 2, 3, 4, 5), true),
            "tessalytack-work-laptop-20250102T030405Z.tva");
  EXPECT_EQ(parse_archive_name("tessalytack-work-laptop-20250102T030405Z.zip"),
            (ArchiveName{"work-laptop", at(2025, 1, 2, 3, 4, 5), false}));
  // Refused in turn: an empty computer part, another first word, an unknown ending, 30 February, a
  // time without its Z, and two names that lack the parts after the first word.
  for (const std::string_view no : {"tessalytack--20250102T030405Z.tva", "other-a-20250102T030405Z.tva",
                                    "tessalytack-a-20250102T030405Z.tar", "tessalytack-a-20250230T030405Z.zip",
                                    "tessalytack-a-20250102T030405.zip", "tessalytack-.zip", "tessalytack.zip"})
    EXPECT_FALSE(parse_archive_name(no)) << no;

  // The computer part may hold hyphens itself, so a-b must come back whole and the time be taken
  // from the end of the name.
  EXPECT_EQ(parse_archive_key("c1/tessalytack-a-b-20250102T030405Z.tva"),
            (ArchiveKey{"c1", {"a-b", at(2025, 1, 2, 3, 4, 5), true}}));
  // A key is exactly one folder and a name. The folder keys is not taken for a computer, and a
  // deeper path, an empty folder or no folder at all is refused.
  for (const std::string_view no : {"keys/tessalytack-a-20250102T030405Z.tva", "a/b/tessalytack-a-20250102T030405Z.tva",
                                    "/tessalytack-a-20250102T030405Z.tva", "tessalytack-a-20250102T030405Z.tva"})
    EXPECT_FALSE(parse_archive_key(no)) << no;
}

TEST(ArchiveNames, NewestAndPruning) {
  // Two keys share the newest time, and the one for b is the answer. The key that does not parse
  // is passed over.
  EXPECT_EQ(newest_archive_key({"c/tessalytack-b-20250102T030405Z.zip", "c/tessalytack-a-20250102T030405Z.zip",
                                "c/tessalytack-a-20240102T030405Z.zip", "junk"}),
            "c/tessalytack-b-20250102T030405Z.zip");
  // With nothing that parses there is no newest key, rather than an empty one.
  EXPECT_EQ(newest_archive_key({"junk", "keys/x.json"}), std::nullopt);

  // Three archives a day on three days: the newest of each day stays; never another computer's,
  // one it did not write, or a key that does not parse.
  std::vector<std::string> listed;
  std::vector<std::string> written;
  std::vector<std::string> older;
  for (unsigned day = 6; day <= 8; ++day)
    for (unsigned hour = 1; hour <= 3; ++hour) {
      const std::string key = fmt::format("mine/tessalytack-a-202501{:02}T{:02}0000Z.tva", day, hour);
      listed.push_back(key);
      written.push_back(key);
      // The archives of hours 1 and 2 should go and that of hour 3 stay, so six of the nine keys
      // are expected.
      if (hour < 3)
        older.push_back(key);
    }
  // This key stands in both lists, so only its folder keeps it from being pruned.
  const std::string theirs = "theirs/tessalytack-a-20250107T010000Z.tva";
  // Listed but not written: it is the oldest of its day under the right folder, and only its
  // absence from the written keys saves it.
  const std::string unwritten = "mine/tessalytack-a-20250107T000000Z.tva";
  listed.insert(listed.end(), {theirs, unwritten, "mine/notes.txt"});
  written.insert(written.end(), {theirs, "mine/notes.txt"});
  EXPECT_THAT(archives_to_prune(listed, written, "mine"), ::testing::UnorderedElementsAreArray(older));
}

TEST(ArchiveNames, EntriesOfAListingSortNewestFirst) {
  // The modified time stays empty, since the creation time of an entry is taken from its name.
  const auto object = [](std::string name, std::uint64_t size) {
    return net::s3::ListedObject{.name = std::move(name), .etag = {}, .size = size, .modified = {}};
  };
  std::vector<ArchiveEntry> entries =
      archive_entries({object("c/tessalytack-b-20250102T030405Z.zip", 1), object("keys/abc.json", 2),
                       object("c/tessalytack-a-20250102T030405Z.tva", 3),
                       object("d/tessalytack-a-20260102T030405Z.zip", 4), object("foreign.txt", 5)});
  sort_archive_entries(entries);
  // The key under keys and the foreign file are dropped, leaving three of the five objects.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "d/tessalytack-a-20260102T030405Z.zip");
  // Two entries share this time. The one for a comes first although it was listed after the one
  // for b, so the order does not depend on the listing.
  EXPECT_EQ(entries[1].key, "c/tessalytack-a-20250102T030405Z.tva");
  EXPECT_EQ(entries[2].key, "c/tessalytack-b-20250102T030405Z.zip");
  // The folder c gives computer_id, while the computer a, the time and the sealed flag come from
  // the file name.
  EXPECT_EQ(records::to_json(entries[1]).dump(),
            R"({"key":"c/tessalytack-a-20250102T030405Z.tva","computer":"a","computer_id":"c",)"
            R"("created_at":"2025-01-02T03:04:05Z","size":3,"sealed":true})");
}

TEST(ArchiveStaging, TheDailyTidyAndPendingFiles) {
  testing::TempDir dir;
  const fs::path staging = dir / "archive-staging";
  fs::create_directories(staging / "bucket1");
  fs::create_directories(staging / "gone");
  write_text(staging / "pack-old.zip", "x");
  write_text(staging / "pack-new.zip", "x");
  // One fixed time serves for setting the file times and for the calls under test, so an age of
  // exactly a day can be tested without the clock moving on.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto set_time = [](const fs::path& path, values::UtcTime time) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
  };
  // Twice the limit, but the folder is named in the list passed below and so must stay. The times
  // are set after the folders are filled, because adding a file to a folder changes the folder's
  // own time.
  set_time(staging / "bucket1", now - 48h);
  // One second past the day is enough for a folder that is not in the list to go.
  set_time(staging / "gone", now - 24h - 1s);
  set_time(staging / "pack-old.zip", now - 24h);
  tidy_archive_staging(staging, {"bucket1"}, now);
  EXPECT_TRUE(fs::exists(staging / "bucket1"));
  EXPECT_FALSE(fs::exists(staging / "gone"));
  // Exactly a day is not more than a day.
  EXPECT_TRUE(fs::exists(staging / "pack-old.zip"));
  EXPECT_TRUE(fs::exists(staging / "pack-new.zip"));

  const fs::path folder = staging / "bucket1";
  // An empty folder has nothing pending.
  EXPECT_FALSE(pending_upload_file(folder, now));
  write_text(folder / "tessalytack-a-20250102T030405Z.zip", "x");
  write_text(folder / "tessalytack-a-20250103T030405Z.zip", "x");
  // This file and the next carry later dates than the two archives, so they would win if they were
  // not passed over.
  write_text(folder / "tessalytack-a-20250104T030405Z.zip.upload.json", "{}");
  write_text(folder / ".tessalytack-a-20250105T030405Z.zip.abc.tmp", "x");
  set_time(folder / "tessalytack-a-20250103T030405Z.zip", now - 25h);
  const auto pending = pending_upload_file(folder, now);
  ASSERT_TRUE(pending);
  // The archive with the later date in its name is chosen, although its file time is older than
  // that of the other one.
  EXPECT_EQ(pending->path, folder / "tessalytack-a-20250103T030405Z.zip");
  EXPECT_TRUE(pending->stale);
}

} // namespace
} // namespace tessalytack::backup
