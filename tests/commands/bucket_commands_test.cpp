// The bucket commands and archive jobs through the program's dispatcher and table, against the
// loopback S3 stand-in: testing settings, adding a bucket with and without an archive key,
// listing archives, and the archive runs over sealed and plain buckets.
#include "backup/backup_folder_state.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/bucket_settings.hpp"
#include "commands/app.hpp"
#include "commands/backup/bucket_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "library_state/library.hpp"
#include "library_state/library_files.hpp"
#include "net/s3/object_transfers.hpp"
#include "support/captured_diag.hpp"
#include "support/s3_suite.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the bucket commands and archive runs from three sides: the command's answer, the saved
// destination entry, and the requests and objects seen by a local S3 server. Each test works under
// a random prefix of its own, so tests sharing a bucket do not meet each other's objects. Adding a
// destination starts an archive run in the background, and the helpers can wait for that run to
// end before a test starts one by hand. A run takes copies of the entries and saves its results in
// the shared state, so a fresh snapshot is needed after it.
constexpr const char* kKeyId = "TTKEYID0068";
constexpr const char* kSecret = "tt-secret-0068-do-not-print";

// stand_in_options() describes the server that the suite shares, and shared_ reaches it. The log
// is shared too, so a test clears it before counting requests.
class BucketCommands : public testing::StandInSuite<BucketCommands> {
public:
  static testing::StandInOptions stand_in_options() {
    return {.backend = "s3rver", .keys = {{kKeyId, kSecret}}, .buckets = {"backups"}};
  }

protected:
  void SetUp() override {
    StandInSuite::SetUp();
    // A skip in the base only returns from the base's SetUp, so without this check the lines below
    // would go on to use the server.
    if (IsSkipped())
      return;
    // An id starting with 0123456789ab gives the prefix "t0123456789ab/".
    prefix_ = "t" + backup::new_destination_id().substr(0, 12) + "/";
    endpoint_ = shared_->endpoint();
    testing::make_library(paths_.library_file, 19);
    states_.manage(library_);
    states_.manage(destinations_);
  }

  // With path_style the bucket stands in the path, which is why logged paths start with
  // "/backups/". endpoint_ is read at each call, so a test that changes it gets settings for the
  // other server.
  Json settings(std::string bucket = "backups") const {
    return Json{{"endpoint", endpoint_}, {"region", "eu-central-1"}, {"bucket", std::move(bucket)}, {"prefix", prefix_},
                {"path_style", true},    {"key_id", kKeyId},         {"plain_http_ok", true}};
  }
  CallAnswer call(const char* name, const Json& args) { return call_command(dispatcher_, name, args); }
  CallAnswer test(const Json& with, const std::string& secret = kSecret) {
    return call("test_backup_bucket", Json{{"settings", with}, {"secret", secret}});
  }
  // A null passphrase means an unsealed destination; an empty string is a passphrase that was
  // given and is refused.
  CallAnswer add(const Json& with, const Json& passphrase = nullptr) {
    return call("add_backup_bucket", Json{{"settings", with}, {"secret", kSecret}, {"passphrase", passphrase}});
  }

  // Passes the settings through the same normalization as the program's code. value() throws on
  // bad settings, which ends the test.
  net::s3::BucketClient client() const {
    auto made = net::s3::bucket_handle(
        backup::normalize_bucket_settings(records::read_json<records::BucketSettings>(settings()).value()), kSecret,
        bucket_http(app_));
    return std::move(made.value());
  }
  // sub narrows the listing, but the names stay relative to the prefix: "sealed/keys/" gives back
  // names that start with "sealed/keys/".
  std::vector<std::string> names(const std::string& sub = "") const {
    auto listed = net::s3::wait_bucket_result(app_.runtime(), net::s3::list_bucket_objects(client(), sub));
    std::vector<std::string> out;
    for (const auto& object : listed.value())
      out.push_back(object.name);
    return out;
  }
  // The upload takes the whole key, so the prefix is added here, while listing, download and
  // delete take names relative to it. ASSERT needs a function returning void, and its failure
  // leaves only this helper, not the calling test.
  void put(const std::string& name, std::string body) const {
    ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(),
                                            net::s3::put_bucket_object(client(), prefix_ + name, std::move(body))));
  }
  // The requests of the log as "METHOD path-after-the-bucket".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& entry : shared_->log())
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return out;
  }
  // Waits for the first archive run a new destination starts.
  Json wait_for_copy(std::size_t index = 0) {
    // One deadline of 60 seconds covers both waits below. Running out of time is not reported, so
    // callers check the views themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json views;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Polls until the destination at index has a copy or is marked unreachable. The view can
      // show this before the run has ended, hence the second wait on the busy marks of all
      // destinations.
      views = records::to_json(get_backup_folders(destinations_).value());
    } while (std::chrono::steady_clock::now() < deadline && views[index]["last_copy_at"].is_null() &&
             !views[index]["unreachable"].get<bool>());
    // The busy mark goes once the run has ended.
    for (const auto& destination : destinations_->snapshot().destinations)
      while (std::chrono::steady_clock::now() < deadline &&
             destinations_->job_running(std::get<records::BucketEntry>(destination).id))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // These views were read before the busy marks went; take a new snapshot for the final state.
    return views;
  }

  // A second installation with a data folder of its own.
  struct Elsewhere {
    // Registers no library, as adding a bucket resolves without one.
    Elsewhere() { states.manage(destinations); }
    CallAnswer add(const Json& with, const Json& passphrase) {
      return call_command(dispatcher, "add_backup_bucket",
                          Json{{"settings", with}, {"secret", kSecret}, {"passphrase", passphrase}});
    }
    // Reads the first destination, so an addition must have succeeded before.
    std::optional<std::string> public_key() {
      return std::get<records::BucketEntry>(destinations->snapshot().destinations[0]).public_key;
    }
    testing::TempDir dir;
    // Its list and secrets lie in another folder, so the bucket is all it shares with the
    // fixture's installation.
    std::shared_ptr<backup::BackupFolderState> destinations = backup::BackupFolderState::load(dir / "tessalytack.db");
    RecordingSink sink;
    States states;
    App app{sink, states, testing::test_runtime()};
    Dispatcher dispatcher{command_table(), app};
  };

  std::string prefix_;
  // The shared stand-in's, unless a test starts one of its own.
  std::string endpoint_;
  testing::TempDir dir_;
  // The library has a subfolder of its own, where the staging folder and the secrets file also
  // appear. The top folder stays free for a test's own files.
  library_state::LibraryPaths paths_ =
      library_state::LibraryPaths::for_library_file(dir_ / "library" / "tessalytack.db");
  std::shared_ptr<library_state::Library> library_ = library_state::Library::make(paths_);
  std::shared_ptr<backup::BackupFolderState> destinations_ = backup::BackupFolderState::load(paths_.library_file);
  RecordingSink sink_;
  States states_;
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
};

TEST_F(BucketCommands, TestingSettings) {
  const CallAnswer empty = test(settings());
  ASSERT_TRUE(empty.resolved) << empty.value.dump();
  EXPECT_EQ(empty.value, (Json{{"key_exists", false}}));
  // Copied before names() is called, since its listing would add a request to the log.
  const std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0], StartsWith("PUT /backups/" + prefix_ + ".tessalytack-test-"));
  // The test object is written and then deleted under the same name: substr(3) cuts "PUT" off the
  // first request, and "DELETE" before the rest must give the second.
  EXPECT_EQ(sent[1], "DELETE" + sent[0].substr(3));
  EXPECT_TRUE(names().empty());

  struct Refused {
    std::string why;
    Json with;
    std::string secret;
    std::string code;
    std::string detail;
  };
  Json public_http = settings();
  // A public address by its number: no name look-up, which the suites cannot make.
  public_http["endpoint"] = "http://192.0.2.10";
  Json closed = settings();
  closed["endpoint"] = "http://127.0.0.1:9";
  for (const Refused& each : std::vector<Refused>{
           {"wrong keys", settings(), "not-the-secret", "network", "bucket_wrong_keys"},
           {"missing bucket", settings("no-such-bucket"), kSecret, "network", "bucket_missing"},
           {"offline", closed, kSecret, "network", "bucket_offline"},
           {"plain http to a public name", public_http, kSecret, "invalid_request", "bucket_plain_http"}}) {
    // Cleared for each case, so that the check for no requests sees only this one.
    shared_->clear();
    const CallAnswer refused = test(each.with, each.secret);
    ASSERT_FALSE(refused.resolved) << each.why;
    EXPECT_EQ(refused.value["code"], each.code) << each.why;
    EXPECT_EQ(refused.value["detail"], each.detail) << each.why;
    // Searches the whole answer, so a secret in the message would be found as well as one in the
    // detail.
    EXPECT_EQ(refused.value.dump().find(kSecret), std::string::npos) << each.why;
    if (each.why == "plain http to a public name") {
      EXPECT_TRUE(requests().empty());
    }
  }

  // A delete refused leaves the test object; one already gone passes.
  shared_->clear();
  // Matches only DELETE, and only once, so the test object is still written and the next delete is
  // not affected.
  shared_->fault(Json{{"kind", "status"},
                      {"status", 403},
                      {"body", "<Error><Code>AccessDenied</Code></Error>"},
                      {"match", {{"method", "DELETE"}}},
                      {"times", 1}});
  const CallAnswer denied = test(settings());
  ASSERT_FALSE(denied.resolved);
  EXPECT_EQ(denied.value["detail"], "bucket_refused");
  const auto left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith(".tessalytack-test-"));
  shared_->fault(Json{{"kind", "status"},
                      {"status", 404},
                      {"body", "<Error><Code>NoSuchKey</Code></Error>"},
                      {"match", {{"method", "DELETE"}}},
                      {"times", 1}});
  EXPECT_TRUE(test(settings()).resolved);

  // Only a name ending in ".json" under "keys/" counts as a key file.
  put("keys/readme.txt", "hello");
  EXPECT_EQ(test(settings()).value, (Json{{"key_exists", false}}));
  // A key file counts at any depth under "keys/", and its content is not judged here: "{}" is
  // enough.
  put("keys/deeper/abc.json", "{}");
  EXPECT_EQ(test(settings()).value, (Json{{"key_exists", true}}));
}

TEST_F(BucketCommands, AddingWithoutAndWithAPassphrase) {
  // The same bucket typed otherwise is refused before any request.
  const CallAnswer plain = add(settings());
  ASSERT_TRUE(plain.resolved) << plain.value.dump();
  ASSERT_EQ(plain.value.size(), 1u);
  EXPECT_EQ(plain.value[0]["sealed"], false);
  // A trailing slash, or a blank in front and two slashes behind, still means the saved endpoint.
  // The passphrase differs from the first addition too, which does not make it another bucket.
  for (const std::string& typed : {shared_->endpoint() + "/", " " + shared_->endpoint() + "//"}) {
    shared_->clear();
    Json again = settings();
    again["endpoint"] = typed;
    const CallAnswer taken = add(again, "pass");
    ASSERT_FALSE(taken.resolved);
    EXPECT_EQ(taken.value["message"], "The bucket is in the list already");
    EXPECT_EQ(taken.value["detail"], "backup_folder_taken");
    EXPECT_TRUE(requests().empty());
  }
  // Without a passphrase nothing was listed under "keys/".
  const Json first = wait_for_copy();
  EXPECT_FALSE(first[0]["unreachable"].get<bool>()) << first.dump();

  // An empty passphrase fails after the connection test; one space is a passphrase.
  Json other = settings();
  // A deeper prefix in the same bucket counts as a separate destination. It lies inside the first
  // one's prefix, so names() sees the objects of both.
  other["prefix"] = prefix_ + "sealed/";
  shared_->clear();
  const CallAnswer empty = add(other, "");
  ASSERT_FALSE(empty.resolved);
  EXPECT_EQ(empty.value["message"], "The passphrase is empty");
  const auto tested = requests();
  // At least two, since only the write and delete of the connection test matter here; they show
  // that it ran before the passphrase was looked at.
  ASSERT_GE(tested.size(), 2u);
  EXPECT_THAT(tested[0], StartsWith("PUT "));
  EXPECT_THAT(tested[1], StartsWith("DELETE "));

  const CallAnswer sealed = add(other, " ");
  ASSERT_TRUE(sealed.resolved) << sealed.value.dump();
  // Two entries, the plain one and this one: the attempt with the empty passphrase saved nothing.
  ASSERT_EQ(sealed.value.size(), 2u);
  EXPECT_EQ(sealed.value[1]["sealed"], true);
  const auto keys = names("sealed/keys/");
  ASSERT_EQ(keys.size(), 1u);
  // A copy, kept for comparing its public key with the second installation's below.
  const auto entry = std::get<records::BucketEntry>(destinations_->snapshot().destinations[1]);
  EXPECT_THAT(keys[0], StartsWith("sealed/keys/"));
  // No test object and no key folder are left.
  for (const std::string& name : names())
    EXPECT_EQ(name.find(".tessalytack-test-"), std::string::npos) << name;
  // The run must be over before the staging folder is read, or its working files could be in the
  // listing.
  wait_for_copy(1);
  for (const std::string& name : testing::names_in(dir_ / "library" / "archive-staging"))
    EXPECT_THAT(name, ::testing::Not(StartsWith("key-")));
  // Only the owner may read and write the secrets file. The mask leaves out bits beyond the usual
  // nine.
  EXPECT_EQ(fs::status(dir_ / "library" / "backup-bucket-keys.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second data folder adding the same bucket with the same passphrase seals to the same key;
  // another passphrase is refused.
  Elsewhere elsewhere;
  // The bucket holds a key file by now, so the passphrase has to open that one instead of sealing
  // a new key.
  const CallAnswer wrong = elsewhere.add(other, "nope");
  ASSERT_FALSE(wrong.resolved);
  EXPECT_EQ(wrong.value["detail"], "wrong_passphrase");
  EXPECT_EQ(wrong.value["message"], "wrong passphrase");
  const CallAnswer same = elsewhere.add(other, " ");
  ASSERT_TRUE(same.resolved) << same.value.dump();
  EXPECT_EQ(elsewhere.public_key(), entry.public_key);
  // Still one key file, so the second installation took over the key and wrote none of its own.
  EXPECT_EQ(names("sealed/keys/").size(), 1u);
}

TEST_F(BucketCommands, TwoKeyFilesTheFirstNotOpening) {
  // The name sorts before "b.json", which is added later. While it is the only key file, its error
  // is what the addition reports.
  put("keys/a.json", "not a key file");
  Json with = settings();
  const CallAnswer garbled = add(with, "pass");
  ASSERT_FALSE(garbled.resolved);
  EXPECT_EQ(garbled.value["message"], "unreadable key file: not a key file");
  EXPECT_EQ(garbled.value["detail"], "archive_damaged");

  // A key file made by another installation under "keys/b.json".
  Elsewhere elsewhere;
  Json deeper = settings();
  // Under another prefix the second installation does not see the garbled file and can make a key
  // of its own.
  deeper["prefix"] = prefix_ + "x/";
  ASSERT_TRUE(elsewhere.add(deeper, "pass").resolved);
  const auto made = names("x/keys/");
  ASSERT_EQ(made.size(), 1u);
  auto bytes = net::s3::wait_bucket_result(app_.runtime(), net::s3::list_bucket_objects(client(), "x/keys/"));
  ASSERT_TRUE(bytes);
  const fs::path local = dir_ / "key.json";
  ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(), net::s3::download_bucket_object(client(), made[0], local)));
  std::ifstream in(local);
  // Copied byte for byte beside the garbled file, so that one of the two now opens with the
  // passphrase.
  put("keys/b.json", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  const CallAnswer added = add(with, "pass");
  ASSERT_TRUE(added.resolved) << added.value.dump();
  wait_for_copy();
  // The same public key shows that the good file was used and no new key was made.
  EXPECT_EQ(std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]).public_key,
            elsewhere.public_key());
}

TEST_F(BucketCommands, ArchiveRunsListingAndPruning) {
  ASSERT_TRUE(add(settings()).resolved);
  Json sealed_settings = settings();
  sealed_settings["prefix"] = prefix_ + "sealed/";
  ASSERT_TRUE(add(sealed_settings, "pass").resolved);
  // Both first runs must be over, as the entries read below hold their results.
  wait_for_copy(0);
  const Json views = wait_for_copy(1);
  ASSERT_TRUE(views[0]["last_copy_at"].is_string()) << views.dump();
  ASSERT_TRUE(views[1]["last_copy_at"].is_string()) << views.dump();
  // Holds the snapshot by value. plain and sealed refer into it, so they keep the state after the
  // first runs while later runs change the saved entries.
  const auto file = destinations_->snapshot();
  const auto& plain = std::get<records::BucketEntry>(file.destinations[0]);
  const auto& sealed = std::get<records::BucketEntry>(file.destinations[1]);
  ASSERT_EQ(plain.written.size(), 1u);
  EXPECT_THAT(plain.written[0], StartsWith(*file.computer + "/tessalytack-"));
  EXPECT_TRUE(plain.written[0].ends_with(".zip"));
  ASSERT_EQ(sealed.written.size(), 1u);
  EXPECT_TRUE(sealed.written[0].ends_with(".tva"));

  // Unchanged: the next run is current with one listing and no upload.
  shared_->clear();
  backup::run_bucket_archives(bucket_run(app_), {plain});
  for (const std::string& sent : requests())
    EXPECT_THAT(sent, StartsWith("GET ")) << sent;
  const auto again = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  // Set when a run found the destination current; the run below that uploads clears it again.
  EXPECT_TRUE(again.checked);
  EXPECT_EQ(again.last_copy, plain.last_copy);

  // A second run while the destination's job still runs leaves it alone and sends nothing.
  ASSERT_TRUE(destinations_->begin_job(plain.id));
  shared_->clear();
  backup::run_bucket_archives(bucket_run(app_), {again});
  EXPECT_TRUE(requests().empty());
  // Compares the whole entry, so a skipped run may not record anything, not even a check.
  EXPECT_EQ(std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]), again);
  destinations_->end_job(plain.id);

  // The archive deleted by hand is uploaded again, and so is one after a failure.
  ASSERT_TRUE(net::s3::wait_bucket_result(app_.runtime(), net::s3::delete_bucket_object(client(), plain.written[0])));
  // Archive names carry the time in whole seconds, such as 20200101T000000Z. Waiting 1.1 seconds
  // makes sure that the new name differs from the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  backup::run_bucket_archives(bucket_run(app_), {again});
  const auto uploaded = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  EXPECT_FALSE(uploaded.checked);
  // The name of the deleted archive is dropped from the list, so the new one stands alone.
  ASSERT_EQ(uploaded.written.size(), 1u);
  EXPECT_NE(uploaded.written[0], plain.written[0]);

  // Other computers' archives and foreign objects stay; the list sorts newest first.
  put("othercomputer/tessalytack-b-20200101T000000Z.zip", "x");
  put("foreign.txt", "x");
  const CallAnswer listed = call("list_archives", Json{{"bucket", {{"saved", plain.id}}}});
  ASSERT_TRUE(listed.resolved) << listed.value.dump();
  // Two of the objects under the prefix: the new archive and the other computer's. The foreign
  // file and all that lies under "sealed/" are left out.
  ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["key"], uploaded.written[0]);
  EXPECT_EQ(listed.value[1]["computer_id"], "othercomputer");
  // The time comes from the name, 20200101T000000Z, not from the upload a moment ago.
  EXPECT_EQ(listed.value[1]["created_at"], "2020-01-01T00:00:00Z");

  // A failure last time forces an upload although the library did not change.
  auto after_failure = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  // Set only in the copy handed to the run, so the run goes by the entry it is given and not by
  // the saved one.
  after_failure.failed = true;
  shared_->clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  backup::run_bucket_archives(bucket_run(app_), {after_failure});
  EXPECT_THAT(requests(), ::testing::Contains(StartsWith("PUT ")));
  const auto forced = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  EXPECT_FALSE(forced.failed);
  EXPECT_NE(forced.last_copy, uploaded.last_copy);
  // The same fingerprint with a new copy time shows that the failure, and no change in the
  // library, caused the upload.
  EXPECT_EQ(forced.fingerprint, uploaded.fingerprint);

  // An unreadable secrets file: one failure per destination, no problem recorded.
  std::ofstream(dir_ / "library" / "backup-bucket-keys.json") << "[]";
  backup::run_bucket_archives(bucket_run(app_), {uploaded});
  const auto failed = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  EXPECT_TRUE(failed.failed);
  EXPECT_FALSE(failed.problem);
}

TEST_F(BucketCommands, TwoAdditionsAtOnceSaveOne) {
  // The stand-in's store can fail two writes that both make the prefix's folder at once.
  put("present", "x");
  std::vector<std::future<CallAnswer>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return add(settings()); }));
  std::vector<CallAnswer> answers;
  for (auto& each : calls)
    answers.push_back(each.get());
  const auto saved = std::ranges::count_if(answers, [](const CallAnswer& each) { return each.resolved; });
  EXPECT_EQ(saved, 1);
  for (const CallAnswer& each : answers) {
    if (!each.resolved) {
      // The loser gets the same message whether it met the other entry at the start or only when
      // saving.
      EXPECT_EQ(each.value["message"], "The bucket is in the list already") << each.value.dump();
    }
  }
  EXPECT_EQ(destinations_->snapshot().destinations.size(), 1u);
  const auto secrets = backup::read_bucket_secrets(*destinations_);
  ASSERT_TRUE(secrets);
  // The refused addition must not leave its secret behind either.
  EXPECT_EQ(secrets->size(), 1u);
  // Lets the winner's first run end before the fixture and its folder go away.
  wait_for_copy();
}

TEST_F(BucketCommands, PendingFilesAndARemovalDuringTheUpload) {
  ASSERT_TRUE(add(settings()).resolved);
  wait_for_copy();
  const auto entry = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  // Each destination has its own staging folder, named by its id. A file placed here looks like an
  // archive that an earlier run did not get to upload.
  const fs::path folder = dir_ / "library" / "archive-staging" / entry.id;
  fs::create_directories(folder);

  // A pending file younger than a day goes up as it is, and the next run makes a fresh archive.
  const std::string young = "tessalytack-pending-20240101T000000Z.zip";
  std::ofstream(folder / young) << "pending bytes";
  backup::run_bucket_archives(bucket_run(app_), {entry});
  auto after = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  EXPECT_EQ(after.written.back(), entry.computer + "/" + young);
  // Without a fingerprint the next run cannot take the destination as current, so it makes a new
  // archive even if the library is unchanged.
  EXPECT_FALSE(after.fingerprint);
  EXPECT_FALSE(fs::exists(folder / young));

  // One older than a day is given up for a new archive.
  const std::string old = "tessalytack-pending-20240102T000000Z.zip";
  std::ofstream(folder / old) << "old bytes";
  // 25 hours is one hour past the limit of a day. The name plays no part in this.
  fs::last_write_time(folder / old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  backup::run_bucket_archives(bucket_run(app_), {after});
  after = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  EXPECT_NE(after.written.back(), entry.computer + "/" + old);
  EXPECT_TRUE(after.fingerprint);
  EXPECT_TRUE(testing::names_in(folder).empty());

  // Removed while its upload hangs: the upload stops, the folder is emptied, the run ends.
  std::ofstream(folder / young) << "pending bytes";
  shared_->clear();
  // Holds the first PUT open, so the run cannot finish by itself before the removal.
  shared_->fault(Json{{"kind", "stall"}, {"match", {{"method", "PUT"}}}, {"times", 1}});
  // A jthread joins when it is destroyed, so a failed ASSERT below still waits for the run. after
  // is captured by reference and must not change until then.
  std::jthread run([&] { backup::run_bucket_archives(bucket_run(app_), {after}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The removal has to fall into the upload, so wait until the PUT is in the log.
  while (std::chrono::steady_clock::now() < deadline &&
         std::ranges::none_of(requests(), [](const std::string& sent) { return sent.starts_with("PUT "); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const CallAnswer removed = call("remove_backup_folder", Json{{"id", entry.id}});
  ASSERT_TRUE(removed.resolved) << removed.value.dump();
  run.join();
  EXPECT_TRUE(testing::names_in(folder).empty());
  EXPECT_FALSE(destinations_->job_running(entry.id));
  // The last bucket is gone, and the secrets file goes with it.
  EXPECT_FALSE(fs::exists(dir_ / "library" / "backup-bucket-keys.json"));
}

TEST_F(BucketCommands, ARemovalStopsAThrottledUploadInParts) {
  // moto takes the multipart calls that s3rver lacks.
  TT_START_STAND_IN(moto,
                    (testing::StandInOptions{.backend = "moto", .keys = {{kKeyId, kSecret}}, .buckets = {"backups"}}));
  // Has to come before the first settings() call, or the destination would point at the shared
  // server.
  endpoint_ = moto.endpoint();
  ASSERT_TRUE(add(settings()).resolved);
  wait_for_copy();
  const auto entry = std::get<records::BucketEntry>(destinations_->snapshot().destinations[0]);
  const fs::path folder = dir_ / "library" / "archive-staging" / entry.id;
  fs::create_directories(folder);
  // A pending file of four parts, taken in by the bucket at 4 MiB a second.
  std::ofstream(folder / "tessalytack-pending-20240101T000000Z.zip", std::ios::binary)
      << std::string(std::size_t{64} << 20, 'p');
  moto.clear();
  // No "times" is given here, unlike in the faults of the other tests, as every part has to be
  // slow.
  moto.fault(Json{{"kind", "throttle"}, {"bytes_per_second", 4 << 20}, {"match", {{"method", "PUT"}}}});

  // Starts capturing before the run does, so its failure line cannot be missed.
  const testing::CapturedDiag diag;
  // The future from std::async waits in its destructor, so a failed ASSERT does not leave the run
  // working on a destroyed fixture.
  auto run = std::async(std::launch::async, [&] { backup::run_bucket_archives(bucket_run(app_), {entry}); });
  // Reads this server's own log; requests() would look at the shared one.
  const auto sending = [&] {
    for (const auto& sent : moto.log())
      if (sent["method"] == "PUT")
        return true;
    return false;
  };
  const auto started = std::chrono::steady_clock::now();
  while (!sending() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(sending());
  // Into the transfer of the first part, well before it could end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(call("remove_backup_folder", Json{{"id", entry.id}}).resolved);
  const auto removed = std::chrono::steady_clock::now();
  // 64 MiB in four parts is 16 MiB each, about 4 seconds at 4 MiB a second. The pause of 0.5
  // seconds and this 2.5 make 3, so a run that only stopped between parts would be too late.
  const bool stopped = run.wait_until(removed + std::chrono::milliseconds(2500)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the upload went on after its destination was removed";
  // Whatever the deadline said, the run must end before the test does.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  run.get();
  // The run names the removal as its reason, which tells this stop from an ordinary network
  // failure.
  EXPECT_THAT(diag.lines(), ::testing::Contains("An archive for a bucket failed: the bucket was removed"));
  EXPECT_TRUE(testing::names_in(folder).empty());
  EXPECT_FALSE(destinations_->job_running(entry.id));
}

} // namespace
} // namespace tessalytack::commands
