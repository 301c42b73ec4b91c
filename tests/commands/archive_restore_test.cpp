// Restoring the library from a bucket archive, against the loopback S3 stand-in: an archive
// made by one data folder's archive run (plain and sealed) restored into the open library of
// another, with its bookmarks, offline copies and feed cache, and the refusals on the way.
#include "archive/archive_key.hpp"
#include "archive/crypto.hpp"
#include "archive/manifest.hpp"
#include "archive/output_file.hpp"
#include "archive/zip_writer.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_settings.hpp"
#include "commands/app.hpp"
#include "commands/background_runs.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "library_db/db_state.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "library_state/library_connection.hpp"
#include "library_state/open_failure.hpp"
#include "lifecycle/lifecycle.hpp"
#include "net/s3/object_transfers.hpp"
#include "offline/library_effects.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/s3_suite.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kKeyId = "TTKEYID0068R";
constexpr const char* kSecret = "tt-secret-0068r-do-not-print";

// The offline copy names bookmark 1, the id the first inserted row gets in a fresh library, and
// archive_source writes its files to offline/1 to match. Its 11 bytes are the length of the
// article written there, <p>kept</p>: 3 + 4 + 4.
constexpr const char* kSourceLibrary = R"sql(
PRAGMA application_id = 1515279435;
INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES
  ('b1', 'https://a.example/', 'A', 'a.example', '2026-02-01T00:00:00.000Z', '2026-02-01T00:00:00.000Z'),
  ('b2', 'https://b.example/', 'B', 'b.example', '2026-02-02T00:00:00.000Z', '2026-02-02T00:00:00.000Z');
INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) VALUES
  (1, '2026-02-01T00:00:00.000Z', 'https://a.example/', 11, 0, 1);
)sql";

// Taking the events empties the sink, so a second call sees just those recorded since the first.
std::vector<std::string> event_names(RecordingSink& sink) {
  std::vector<std::string> names;
  for (const auto& [name, payload] : sink.take())
    names.push_back(name);
  return names;
}

std::string dump_bookmarks(db::Connection& connection) {
  return MUST(db::query_value<std::string>(
      connection, "SELECT coalesce(group_concat(uid || ' ' || url || ' ' || title, '|'), '') FROM "
                  "(SELECT uid, url, title FROM bookmarks ORDER BY uid)"));
}

// Relative paths and contents of the regular files below `root`.
std::vector<std::string> tree(const fs::path& root) {
  // Each entry reads like "1/article.html=<p>kept</p>", so comparing two trees compares names and
  // contents together.
  std::vector<std::string> out;
  std::error_code missing;
  // The error code keeps a missing root from throwing: the walk then ends at once and the answer
  // is an empty list.
  for (fs::recursive_directory_iterator it(root, missing), end; !missing && it != end; it.increment(missing))
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out.push_back(fs::relative(it->path(), root).string() + "=" +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  // Directory order is unspecified, so two equal trees could otherwise compare as different.
  std::ranges::sort(out);
  return out;
}

// A plain archive whose manifest matches its files, made of these entries only.
std::string plain_archive(const fs::path& place, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Size and SHA-256 are computed from the very bytes that are zipped, so a restore that refuses
  // this archive does so for what it lacks and not for a mismatch. The file at `place` is only a
  // stopover; the caller gets the bytes.
  const fs::path file = place / "made.zip";
  archive::Manifest manifest{.app_version = "0.1.0",
                             .computer = {.id = "elsewhere", .name = "Elsewhere"},
                             .created_at = "2025-01-02T03:04:05Z"};
  for (const auto& [name, bytes] : entries)
    manifest.files.push_back({.path = name,
                              .size = bytes.size(),
                              .sha256 = archive::lower_hex(archive::sha256(
                                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))});
  {
    // The manifest goes in as the first entry, which is why the loop above has to finish listing
    // the files before any entry is written.
    auto out = MUST(archive::OutputFile::create_new(file));
    archive::ZipWriter zip(out);
    const std::string json = archive::manifest_json(manifest);
    EXPECT_TRUE(zip.start_entry(archive::kManifestName, {}));
    EXPECT_TRUE(zip.write(json));
    for (const auto& [name, bytes] : entries) {
      EXPECT_TRUE(zip.start_entry(name, {}));
      EXPECT_TRUE(zip.write(bytes));
    }
    // Finishing the zip writes its closing directory into the output, so it has to come before the
    // flush and the close. The file is read back only after the block has ended both objects.
    EXPECT_TRUE(zip.finish());
    EXPECT_TRUE(out.flush());
    EXPECT_TRUE(out.close());
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  fs::remove(file);
  return bytes;
}

// Two data folders that share nothing but the bucket: archive_source fills source_ and uploads it,
// and the restore command brings it into the library in dir_. What a test finds in dir_ afterwards
// therefore came through the archive.
class ArchiveRestore : public testing::StandInSuite<ArchiveRestore> {
public:
  // The key pair and the bucket have to agree with settings() and given(), which sign in with the
  // same values.
  static testing::StandInOptions stand_in_options() {
    return {.backend = "s3rver", .keys = {{kKeyId, kSecret}}, .buckets = {"backups"}};
  }

protected:
  void SetUp() override {
    StandInSuite::SetUp();
    // A skip in the base's SetUp returns only from that function, so this one has to notice it and
    // stop before it uses the server.
    if (IsSkipped())
      return;
    // Each test works under a prefix of its own, "r" with up to 12 characters of a new id, so
    // listing or deleting keys/ in one test does not reach another's objects in the shared bucket.
    prefix_ = "r" + backup::new_destination_id().substr(0, 12) + "/";
    states_.manage(state_);
    states_.manage(library_);
    states_.manage(destinations_);
    states_.manage<Refresher>(std::make_shared<Refresher>(testing::test_runtime(), Refresher::Options{}));
    states_.manage(std::make_shared<Checker>(testing::test_runtime()));
    // The pointer is built on an empty owner: it refers to the fixture's member but never deletes
    // it. opening_ is declared before states_, so it outlives the registration.
    states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening_));
  }

  // Path style puts the bucket's name in the path, since a loopback address has no host name per
  // bucket.
  records::BucketSettings settings() const {
    return records::BucketSettings{.endpoint = shared_->endpoint(),
                                   .region = "eu-central-1",
                                   .bucket = "backups",
                                   .prefix = prefix_,
                                   .path_style = true,
                                   .key_id = kKeyId,
                                   .plain_http_ok = true};
  }
  Json given() const { return Json{{"given", records::to_json(settings())}, {"secret", kSecret}}; }

  // The suite's own way into the bucket, with the settings the command is given, for planting,
  // fetching and deleting objects around a restore.
  net::s3::BucketClient client() const {
    return net::s3::bucket_handle(settings(), kSecret, bucket_http(app_)).value();
  }

  // A source data folder with two bookmarks, an offline copy and a feed cache, archived into the
  // bucket by its own run; sealed to a key file under `passphrase` when one is given. Answers the
  // archive's key.
  std::string archive_source(const std::optional<std::string>& passphrase) {
    const fs::path library_file = source_ / "tessalytack.db";
    {
      // The block closes this connection before the archive run gets to the file.
      db::Connection connection = testing::open_fresh_library(library_file);
      MUST(connection.execute_batch(kSourceLibrary));
    }
    fs::create_directories(source_ / "offline" / "1");
    std::ofstream(source_ / "offline" / "1" / "article.html") << "<p>kept</p>";
    std::ofstream(source_ / "offline" / "1" / "article.json") << R"({"url":"https://a.example/"})";
    // The cache is opened only so that its file exists in the source folder; the result is dropped
    // at once.
    EXPECT_TRUE(feeds::open_feed_cache(source_.path()));
    auto destinations = backup::BackupFolderState::load(library_file);
    // Stays empty for a plain archive. With a passphrase, the private key is wrapped under it and
    // uploaded as a key file, and the destination learns only the public key. A restore thus needs
    // both that file from the bucket and the passphrase.
    std::optional<archive::ArchivePublicKey> public_key;
    if (passphrase) {
      const archive::ArchiveKeyPair pair = archive::new_archive_key_pair();
      const archive::WrappedKey key_file =
          archive::wrap_private_key(pair.secret_key, pair.public_key, archive::passphrase_bytes(*passphrase));
      put("keys/" + key_file.id + ".json", archive::key_file_text(key_file));
      public_key = pair.public_key;
    }
    RecordingSink sink;
    const std::string id = MUST(backup::save_bucket_destination(*destinations, sink, settings(), kSecret, public_key));
    backup::BucketRun run{.state = destinations,
                          .events = &sink,
                          .runtime = &testing::test_runtime(),
                          .http = bucket_http(app_),
                          .library_file = library_file,
                          .now = [] { return values::UtcTime(std::chrono::system_clock::now()); }};
    backup::archive_new_bucket(run, id);
    // The list of destinations was just given its one bucket, so the first entry is that one;
    // std::get would throw if it were of another kind.
    const auto entry = std::get<records::BucketEntry>(destinations->snapshot().destinations.at(0));
    EXPECT_FALSE(entry.failed);
    // One run has to leave exactly one archive, or the key answered below could belong to a
    // different one.
    EXPECT_EQ(entry.written.size(), 1u);
    return entry.written.at(0);
  }

  // Names are given without the prefix, in the form archive_source answers, and the prefix is
  // added here. A failed upload ends only this helper, not the test that called it.
  void put(const std::string& name, std::string body) const {
    ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(),
                                            net::s3::put_bucket_object(client(), prefix_ + name, std::move(body))));
  }

  // Goes through the dispatcher as a real call does, and hands back the answer unchecked so that
  // tests can look at refusals too. The default null means that no passphrase was given.
  CallAnswer restore(const std::string& key, const Json& passphrase = nullptr) {
    return call_command(dispatcher_, "restore_archive",
                        Json{{"bucket", given()}, {"key", key}, {"passphrase", passphrase}});
  }

  // Checks a restore from its answer, its events and the files. The event list must match exactly,
  // so the sink has to be empty of earlier events when the restore starts. The two left_out fields
  // are expected to be absent, which means that the offline copies and the feed cache came along.
  void expect_round_trip(const CallAnswer& restored) {
    ASSERT_TRUE(restored.resolved) << restored.value.dump();
    ASSERT_EQ(restored.value["outcome"], "restored") << restored.value.dump();
    EXPECT_EQ(restored.value["bookmarks"], 2);
    EXPECT_THAT(restored.value["previous"].get<std::string>(), StartsWith("tessalytack.before-restore-"));
    EXPECT_FALSE(restored.value.contains("offline_left_out")) << restored.value.dump();
    EXPECT_FALSE(restored.value.contains("feeds_left_out")) << restored.value.dump();
    EXPECT_THAT(event_names(sink_), ElementsAre("library-status", "library-invalidated", "feeds-changed"));
    {
      // Read through the state's own connection and not by opening the file, so this shows that
      // the library in use was exchanged. The block gives both connections back before the folders
      // are compared.
      auto target = MUST(state_->conn());
      db::Connection source =
          MUST(library_state::open_library_connection(source_ / "tessalytack.db", db::OpenMode::ReadWrite));
      EXPECT_EQ(dump_bookmarks(*target), dump_bookmarks(source));
    }
    EXPECT_EQ(tree(dir_ / "offline"), tree(source_ / "offline"));
    // Only the presence of the feed cache is checked, not its contents.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "feeds.db"));
    EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
  }

  std::string prefix_;
  testing::TempDir source_;
  // The order of these members matters, as they are built from top to bottom: the paths come from
  // dir_, the state and the library from the paths, the open from the library, lifecycle and
  // clock, and the dispatcher from the app. They are destroyed in reverse, each before what it
  // refers to.
  testing::TempDir dir_;
  library_state::LibraryPaths paths_ = library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db");
  std::shared_ptr<library_db::DbState> state_ =
      library_db::db_state_new(testing::open_fresh_library(paths_.library_file),
                               std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
  std::shared_ptr<library_state::Library> library_ = library_state::Library::make(paths_);
  std::shared_ptr<backup::BackupFolderState> destinations_ = backup::BackupFolderState::load(paths_.library_file);
  lifecycle::Lifecycle lifecycle_;
  const SystemClock clock_;
  library_open::LibraryOpen opening_{library_, lifecycle_, testing::test_runtime().make_serial(), clock_};
  RecordingSink sink_;
  States states_;
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
};

TEST_F(ArchiveRestore, APlainArchiveComesBackWithItsOfflineCopiesAndFeeds) {
  const std::string key = archive_source(std::nullopt);
  EXPECT_TRUE(key.ends_with(".zip"));
  // A passphrase is passed over for a plain archive.
  expect_round_trip(restore(key, "ignored"));
}

TEST_F(ArchiveRestore, ASealedArchiveAndItsRefusals) {
  const std::string key = archive_source("correct horse");
  EXPECT_TRUE(key.ends_with(".tva"));
  struct Refusal {
    Json passphrase;
    std::string detail;
    std::string message;
  };
  // Null and the empty text get the same answer, so an empty passphrase counts as none. A wrong
  // one shares the detail code and differs only in the message.
  for (const Refusal& each :
       std::vector<Refusal>{{nullptr, "wrong_passphrase", "the archive is sealed and no passphrase was given"},
                            {"", "wrong_passphrase", "the archive is sealed and no passphrase was given"},
                            {"wrong", "wrong_passphrase", "wrong passphrase"}}) {
    const CallAnswer refused = restore(key, each.passphrase);
    ASSERT_FALSE(refused.resolved) << each.passphrase;
    EXPECT_EQ(refused.value["code"], "invalid_request");
    EXPECT_EQ(refused.value["detail"], each.detail);
    EXPECT_EQ(refused.value["message"], each.message);
    EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
  }
  // Has to come before the round trip, which expects exactly its own three events. That last
  // restore uses the same archive, so it also shows that the refusals did no harm to it.
  EXPECT_TRUE(event_names(sink_).empty());
  expect_round_trip(restore(key, "correct horse"));
}

TEST_F(ArchiveRestore, KeysThatAreNoArchivesAndArchivesThatDoNotOpen) {
  // The last name has the form of an archive's name except for its ending. The message speaks of
  // the name, and no object was uploaded under this test's prefix yet.
  for (const std::string key : {"keys/x", "a/b/x", "x", "a/tessalytack-a-20250102T030405Z.txt"}) {
    const CallAnswer refused = restore(key);
    ASSERT_FALSE(refused.resolved) << key;
    EXPECT_EQ(refused.value["detail"], "archive_damaged") << key;
    EXPECT_EQ(refused.value["message"], "manifest: not an archive's name") << key;
  }
  // A bad name is refused before the staging folder is even made. This holds only while no real
  // archive has been restored, so it is checked first.
  EXPECT_FALSE(fs::exists(dir_ / "archive-staging"));

  const std::string key = archive_source("pass");
  // Takes the connection and gives it back on return, so none is held while a restore runs.
  const auto before = [&] {
    auto connection = MUST(state_->conn());
    return dump_bookmarks(*connection);
  };
  const std::string untouched = before();

  // A flipped byte: damaged, and the library as it was.
  const fs::path local = dir_ / "copy.tva";
  ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(), net::s3::download_bucket_object(client(), key, local)));
  std::string bytes;
  {
    std::ifstream in(local, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(local);
  // Kept for the next step, which needs the archive whole again.
  const std::string sound = bytes;
  // Changes one bit in the middle and leaves the length alone, so the size cannot give the damage
  // away. In an archive of 1001 bytes this would be the byte at index 500.
  bytes[bytes.size() / 2] ^= 0x20;
  put(key, bytes);
  const CallAnswer damaged = restore(key, "pass");
  ASSERT_FALSE(damaged.resolved);
  EXPECT_EQ(damaged.value["detail"], "archive_damaged") << damaged.value.dump();
  EXPECT_EQ(before(), untouched);
  EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});

  // Its key file gone from the bucket.
  put(key, sound);
  // The sound archive is back and the passphrase below is the right one, so the missing key file
  // is the only reason left for a refusal. The listing covers this test's prefix alone.
  const auto listed = net::s3::wait_bucket_result(app_.runtime(), net::s3::list_bucket_objects(client(), "keys/"));
  for (const auto& object : listed.value())
    ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(), net::s3::delete_bucket_object(client(), object.name)));
  const CallAnswer gone = restore(key, "pass");
  ASSERT_FALSE(gone.resolved);
  EXPECT_EQ(gone.value["detail"], "archive_other_key");
  EXPECT_EQ(gone.value["message"], "the key the archive is sealed to is not in the bucket");
  EXPECT_EQ(before(), untouched);

  // An archive that holds everything but the library.
  const std::string bare = "elsewhere/tessalytack-elsewhere-20250102T030405Z.zip";
  // A plain archive needs no key file, so the deletion above plays no part here. Its name is well
  // formed and its manifest is true, which leaves the missing library as the fault to be found.
  put(bare, plain_archive(dir_.path(), {{"offline/1/article.html", "<p>no library</p>"}}));
  const CallAnswer bare_answer = restore(bare);
  ASSERT_FALSE(bare_answer.resolved);
  EXPECT_EQ(bare_answer.value["code"], "invalid_request");
  EXPECT_EQ(bare_answer.value["detail"], "archive_damaged");
  EXPECT_EQ(bare_answer.value["message"], "the archive does not match its manifest: no library in the archive");
  EXPECT_EQ(before(), untouched);
  // The offline copy in the archive must not reach the data folder when the library is refused.
  EXPECT_FALSE(fs::exists(dir_ / "offline" / "1" / "article.html"));
  EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
  // Covers the whole test: none of the refusals above announced anything.
  EXPECT_TRUE(event_names(sink_).empty());
}

TEST_F(ArchiveRestore, TwoRestoresAtOnceBothComeBackAndLeaveNoRestoreFolder) {
  const std::string key = archive_source(std::nullopt);
  // launch::async gives each call a thread of its own; the default policy could run them one after
  // the other inside get(). The lambdas refer to `key`, which is declared earlier, and the futures
  // wait for their threads when destroyed, so an early return is covered as well.
  std::vector<std::future<CallAnswer>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return restore(key); }));
  // Which restore goes last is left open. Both bring back the same archive, so the final library
  // and folders are the same either way, and both answers count 2 bookmarks.
  for (auto& call : calls) {
    const CallAnswer restored = call.get();
    ASSERT_TRUE(restored.resolved) << restored.value.dump();
    EXPECT_EQ(restored.value["outcome"], "restored") << restored.value.dump();
    EXPECT_EQ(restored.value["bookmarks"], 2);
  }
  {
    auto target = MUST(state_->conn());
    db::Connection source =
        MUST(library_state::open_library_connection(source_ / "tessalytack.db", db::OpenMode::ReadWrite));
    EXPECT_EQ(dump_bookmarks(*target), dump_bookmarks(source));
  }
  EXPECT_EQ(tree(dir_ / "offline"), tree(source_ / "offline"));
  EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
}

TEST_F(ArchiveRestore, ALibraryStillOpeningIsRefusedAfterTheArchiveWasChecked) {
  const std::string key = archive_source(std::nullopt);
  // Leaves out the database state that the fixture registers, so a command run over these states
  // finds the library and its open but no database to work on.
  States opening_states;
  opening_states.manage(library_);
  opening_states.manage(destinations_);
  opening_states.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening_));
  // Shares the fixture's sink, so the checks for no events below see what this app sends.
  App opening_app{sink_, opening_states, testing::test_runtime()};
  const Dispatcher opening_dispatcher{command_table(), opening_app};
  // Forgets the requests made while archiving, so that a GET found in the log below belongs to the
  // restore.
  shared_->clear();
  const CallAnswer refused = call_command(opening_dispatcher, "restore_archive",
                                          Json{{"bucket", given()}, {"key", key}, {"passphrase", nullptr}});
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value["code"], "database_busy");
  EXPECT_EQ(refused.value["detail"], "library_opening");
  EXPECT_EQ(refused.value["message"], "The library is still opening");
  // The archive was fetched first, and its folder is gone.
  EXPECT_THAT(shared_->log().dump(), ::testing::HasSubstr("GET"));
  EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
  EXPECT_TRUE(event_names(sink_).empty());

  // Once the open has failed, the restore puts the archive's library, offline copies and feed
  // cache in place and starts the open again, which reports the new library itself.
  library_->set_status(
      library_state::open_failure_new(library_state::OpenFailureCode::DB_CORRUPT, "bad", paths_.library_file));
  // The open that follows the swap only starts; this test's lifecycle has ended.
  lifecycle_.stop();
  const CallAnswer restored = call_command(opening_dispatcher, "restore_archive",
                                           Json{{"bucket", given()}, {"key", key}, {"passphrase", nullptr}});
  ASSERT_TRUE(restored.resolved) << restored.value.dump();
  EXPECT_EQ(restored.value["outcome"], "restored") << restored.value.dump();
  EXPECT_FALSE(restored.value.contains("feeds_left_out")) << restored.value.dump();
  EXPECT_TRUE(event_names(sink_).empty());
  // The failure set above has given way to a new open, which shows that the restore started it.
  EXPECT_TRUE(std::holds_alternative<library_state::StatusOpening>(library_->status()));
  // Waits for the open to finish its work before the files are read.
  opening_.join();
  EXPECT_EQ(tree(dir_ / "offline"), tree(source_ / "offline"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "feeds.db"));
  {
    // Opened from the path, unlike in the other tests: state_ was not among the states this
    // command was given, so it cannot speak for the library now in place.
    db::Connection restored_file =
        MUST(library_state::open_library_connection(paths_.library_file, db::OpenMode::ReadWrite));
    db::Connection source =
        MUST(library_state::open_library_connection(source_ / "tessalytack.db", db::OpenMode::ReadWrite));
    EXPECT_EQ(dump_bookmarks(restored_file), dump_bookmarks(source));
  }
  EXPECT_EQ(testing::names_in(dir_ / "archive-staging"), std::vector<std::string>{});
}

} // namespace
} // namespace tessalytack::commands
