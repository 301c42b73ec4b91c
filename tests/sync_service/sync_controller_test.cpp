// The sync controller against the relay stand-in on loopback: it waits for the library, starts a
// client at once when the library opens, starts a new one for another account, stops for a hold,
// and reads the account id out of a token; its passes fold the wakes given during one.
#include "account/session.hpp"
#include "base/files.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "offline/library_effects.hpp"
#include "sync/store/library_state.hpp"
#include "sync_client/controller.hpp"
#include "sync_client/pass_loop.hpp"
#include "sync_service/baseline.hpp"
#include "sync_service/key_file.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"

#include "support/fake_clock.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace tessalytack::sync_service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SyncController, TokenSubject) {
  // Only the middle segment varies between the tokens built here; the first and last are fixed
  // text.
  const auto token = [](std::string_view claims) { return "e30." + stand_ins::base64url(claims) + ".signature"; };
  EXPECT_EQ(token_subject(token(R"({"sub":"acct-1","exp":1})")), "acct-1");
  // The padding a token may carry is dropped before the segment is read.
  EXPECT_EQ(token_subject("e30." + stand_ins::base64url(R"({"sub":"ab"})") + "=="), "ab");
  // Each of these has to give no subject at all, neither an empty string nor a converted value:
  // the number 42 is not turned into "42".
  const std::string refused[] = {
      "a.b",                         // a segment that is no base64
      "no dots at all",              //
      token(R"({"sub":42})"),        // a numeric subject
      token(R"(["sub"])"),           // no object
      token(R"({"email":"a@b.c"})"), // no subject
      "e30.e30+.x",                  // the standard alphabet is not the token's
  };
  for (const std::string& text : refused)
    EXPECT_EQ(token_subject(text), std::nullopt) << text;
}

// The controller's passes, with a first pass that ends only when the test ends it.
TEST(SyncControllerPasses, WakesDuringAPassGiveOneMorePass) {
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;                           // guarded by mutex
  std::optional<PassLoop::Done> unfinished; // guarded by mutex
  // Compares with >=, so a count that has already moved past the wanted one does not leave the
  // wait hanging. False means that 10 s went by.
  const auto wait_for_passes = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return passes >= count; });
  };
  // The loop gets a hold on this coordinator, which lets the end of the test wait until the run is
  // really over.
  jobs::Coordinator runs;
  auto loop = PassLoop::start(
      testing::test_runtime(),
      [&](jobs::Run&, PassLoop::Done done) {
        // The mutex stays locked while a later pass calls done, so done must not run the next pass
        // on this thread before it returns: that pass would wait for the same mutex.
        const std::lock_guard lock(mutex);
        if (++passes == 1)
          unfinished.emplace(std::move(done));
        else
          done(std::chrono::seconds(300));
        changed.notify_all();
      },
      runs.hold(runs.lock()));
  // Whatever the loop's queue holds now has run once this step has.
  const auto drain = [&] {
    std::promise<void> behind;
    loop->post([&] { behind.set_value(); });
    behind.get_future().wait();
  };
  ASSERT_TRUE(wait_for_passes(1));
  loop->wake();
  loop->wake();
  loop->wake();
  // Without this the wakes might still be queued, and a count of one would not show that they had
  // been held back.
  drain();
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(passes, 1) << "a wake started a pass while one was under way";
    PassLoop::Done done = std::move(*unfinished);
    unfinished.reset();
    // The lock is released before done is called, since done may lead to the second pass, which
    // takes the same mutex.
    lock.unlock();
    done(std::chrono::seconds(300));
  }
  // The three wakes given during the first pass fold into one: the count goes from 1 to 2, not to
  // 4.
  ASSERT_TRUE(wait_for_passes(2));
  // Gives a surplus pass the chance to show itself before the count is read. The pause of 300 s is
  // far too long to end during the test and add one.
  drain();
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(passes, 2);
  }
  // A wake while the loop waits its 300 s starts a pass at once.
  loop->wake();
  // The limit of 10 s is well below the pause of 300 s, so a third pass can only come from the
  // wake.
  EXPECT_TRUE(wait_for_passes(3));
  // The stop ends the pause at once, and the run goes.
  loop->stop();
  loop.reset();
  // The pass function refers to this test's local variables, so the run has to be over before they
  // go out of scope.
  EXPECT_TRUE(runs.wait_until_idle_for(10s));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SyncControllerRun : public ::testing::Test {
protected:
  SyncControllerRun() {
    // The library is looked up anew on each call, so the controller sees null until open_library
    // has run and the open library afterwards. The mutex is needed because the lookup can come
    // from another thread than the test's.
    states_.provide<library_db::DbState>([this] {
      const std::lock_guard lock(mutex_);
      return db_;
    });
    sign_in("acct-1");
    MUST(sync_->write_sync_settings(SyncSettings{.enabled = true, .last_sync_at = std::nullopt, .rejoining = false}));
  }
  // The controller goes first, while the app, clock and relay it was started with still exist; it
  // holds the app as a plain pointer.
  ~SyncControllerRun() override { controller_.reset(); }

  // The name becomes the token's subject and session id, so signing in under another name gives a
  // token of another account. The stored session is replaced, and expiry lies an hour ahead of the
  // real clock, which the fixture also uses.
  void sign_in(const std::string& account) {
    const std::string token = stand_ins::sign_token(
        {.sub = account, .email = account + "@example.com", .exp = unix_now() + 3600, .session = account});
    MUST(account_->store_session(account::Session{
        .access_token = token, .refresh_token = "r", .expires_at = unix_now() + 3600, .email = "a@b.c"}));
  }
  void open_library() {
    auto db =
        library_db::db_state_new(testing::open_fresh_library(dir_ / "tessalytack.db"),
                                 std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
    {
      const std::lock_guard lock(mutex_);
      db_ = std::move(db);
    }
    // The notice comes after the library is in place, or a pass it wakes could still find none. It
    // is also given outside the lock, because looking the library up takes the same mutex.
    sync_->library_changed();
  }
  void start() {
    controller_ = SyncController::start({.sync = sync_, .context = context_, .account = account_, .app = &app_});
  }
  std::string log_text() {
    // Log lines may still be waiting to be written, so they are flushed first. A file that can't
    // be read counts as empty text, which lets callers poll before the first line exists.
    sync_->log->flush(5s);
    return files::read(dir_ / "sync.log").value_or("");
  }
  // Waits for the log to hold the line; false after 20 s.
  bool logged(std::string_view line) {
    for (int i = 0; i < 400; ++i) {
      if (log_text().find(line) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Looks through the whole recorded history, so it tells that a state was shown at some time, not
  // that it is the current one. Use last_status for the latest. It gives up after 400 tries 50 ms
  // apart, about 20 s.
  bool status_shows(std::string_view state) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& [name, payload] : sink_.events())
        if (name == "sync-status" && payload["phase"]["state"] == state)
          return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir dir_;
  SystemClock clock_;
  // Declared before context_, whose initializer reads the relay's address; members are built in
  // the order of their declaration.
  stand_ins::RelayStandIn relay_{stand_ins::RelayOptions{}};
  std::shared_ptr<SyncState> sync_ = init_sync(dir_ / "tessalytack.db", clock_, "1.4.0");
  // The path is appended without a slash, so url() has to end in one.
  std::shared_ptr<SyncContext> context_ = std::make_shared<SyncContext>(SyncContext{
      .service_address = relay_.url() + "v1/sync", .app_version = "1.4.0", .clock = &clock_, .test_authority = ""});
  std::shared_ptr<account::AccountState> account_ = std::make_shared<account::AccountState>(
      dir_ / "account.json", account::ServiceClient(testing::test_runtime().transfers(), account::ServiceSettings{}),
      clock_);
  std::mutex mutex_;
  std::shared_ptr<library_db::DbState> db_; // guarded by mutex_
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, testing::test_runtime()};
  std::unique_ptr<SyncController> controller_;
};

TEST_F(SyncControllerRun, WaitsForTheLibraryThenRunsAndFollowsTheAccount) {
  start();
  ASSERT_TRUE(logged("supervisor: no library ready"));
  std::this_thread::sleep_for(300ms);
  // The outcome is logged once, however many passes end with it.
  const std::string before = log_text();
  // The first and the last place of the line are the same only if it occurs once.
  EXPECT_EQ(before.find("supervisor: no library ready"), before.rfind("supervisor: no library ready"));

  open_library();
  ASSERT_TRUE(logged("client 1 started for device"));
  ASSERT_TRUE(status_shows("online")) << log_text();

  sign_in("acct-2");
  // The wake brings on the next pass without waiting out the pause. That pass finds a token with
  // another subject, stops client 1 and starts client 2.
  sync_->wake().wake();
  ASSERT_TRUE(logged("client 1 stopped: another account")) << log_text();
  ASSERT_TRUE(logged("client 2 started for device")) << log_text();

  // The hold is set before the wake, so the pass that follows already sees it and stops the
  // client.
  sync_->with_live([](LiveSyncState& live) { live.hold = StopReason::DeviceLimit; });
  sync_->wake().wake();
  ASSERT_TRUE(logged("client 2 stopped: stopped until the person acts")) << log_text();
  EXPECT_TRUE(status_shows("paused"));
}

TEST_F(SyncControllerRun, NobodySignedInPausesUntilASignIn) {
  MUST(account_->change_account_record([](account::AccountRecord& record) { record.session.reset(); }));
  open_library();
  start();
  ASSERT_TRUE(logged("supervisor: no account token"));
  ASSERT_TRUE(status_shows("paused")) << log_text();
  // Goes over each status sent so far: although the library is open, nothing but the signed-out
  // pause may have been shown.
  for (const auto& [name, payload] : sink_.events()) {
    if (name == "sync-status") {
      EXPECT_EQ(payload["phase"], (events::Json{{"state", "paused"}, {"reason", "signed_out"}}));
    }
  }
  // Signing in starts the client at once, not after the minute between passes.
  sign_in("acct-1");
  ASSERT_TRUE(logged("client 1 started for device")) << log_text();
}

TEST_F(SyncControllerRun, ALibraryOfAnotherAccountStartsWithoutItsDevices) {
  open_library();
  {
    // The block gives the connection back before the controller starts, which needs it too.
    auto held = MUST(db_->conn());
    MUST(ensure_sync_baseline(*held));
    auto state = MUST(sync::load_library_state(*held));
    state.hub = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
    MUST(sync::save_library_state(*held, state));
  }
  sync::EpochKey key{};
  key.epoch = 3;
  // The mismatch lies here: the key file names acct-0 while the fixture is signed in as acct-1.
  // Together with the hub stored above, the library looks like one paired under the other account.
  MUST(files::write_private_file(dir_ / "sync-key.json", key_file_text("acct-0", key)));
  start();
  ASSERT_TRUE(logged("another account: the library starts from an empty device list and no hub")) << log_text();
  EXPECT_TRUE(std::filesystem::exists(removed_key_file_path(dir_ / "sync-key.json")));
  ASSERT_TRUE(logged("client 1 started for device"));
}

// A second program's sync over the same relay and account, in its own folder.
struct SecondDevice {
  explicit SecondDevice(const std::string& address, const std::string& token) {
    // The lookup refers to this object, so the object must stay where it was built. It needs no
    // mutex, unlike the fixture's, because the library is open from construction on and is not
    // exchanged.
    states.provide<library_db::DbState>([this] { return db; });
    MUST(account->store_session(account::Session{
        .access_token = token, .refresh_token = "r", .expires_at = unix_now() + 3600, .email = "a@b.c"}));
    MUST(sync->write_sync_settings(SyncSettings{.enabled = true, .last_sync_at = std::nullopt, .rejoining = false}));
    // The address is filled in only here, after the member initializer has built the context, so
    // the controller has to be started after construction.
    context->service_address = address;
  }
  ~SecondDevice() { controller.reset(); }

  testing::TempDir dir;
  SystemClock clock;
  std::shared_ptr<SyncState> sync = init_sync(dir / "tessalytack.db", clock, "1.4.0");
  std::shared_ptr<SyncContext> context = std::make_shared<SyncContext>(
      SyncContext{.service_address = "", .app_version = "1.4.0", .clock = &clock, .test_authority = ""});
  std::shared_ptr<account::AccountState> account = std::make_shared<account::AccountState>(
      dir / "account.json", account::ServiceClient(testing::test_runtime().transfers(), account::ServiceSettings{}),
      clock);
  std::shared_ptr<library_db::DbState> db =
      library_db::db_state_new(testing::open_fresh_library(dir / "tessalytack.db"),
                               std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
  commands::RecordingSink sink;
  commands::States states;
  commands::App app{sink, states, testing::test_runtime()};
  std::unique_ptr<SyncController> controller;
};

// Later events overwrite earlier ones, so the result is the newest status, or nothing if none was
// sent yet.
std::optional<events::Json> last_status(const commands::RecordingSink& sink) {
  std::optional<events::Json> last;
  for (const auto& [name, payload] : sink.events())
    if (name == "sync-status")
      last = payload;
  return last;
}

// Checks first and sleeps afterwards, so a condition that already holds costs no time. It gives up
// after about 20 s plus the time the checks take.
template <class Check> bool eventually(Check check) {
  for (int i = 0; i < 400; ++i) {
    if (check())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(SyncControllerRun, ASecondDevicePairsWithTheHub) {
  open_library();
  start();
  ASSERT_TRUE(status_shows("online")) << log_text();
  // The first device has to be the hub before the second one appears, because the test approves
  // the pairing from this side.
  ASSERT_TRUE(eventually([&] {
    const auto status = last_status(sink_);
    return status && (*status)["is_hub"] == true;
  })) << log_text();

  // The same subject puts the laptop in the same account, while its own session id keeps it apart
  // from the first device.
  const std::string token = stand_ins::sign_token(
      {.sub = "acct-1", .email = "acct-1@example.com", .exp = unix_now() + 3600, .session = "laptop"});
  SecondDevice laptop(context_->service_address, token);
  laptop.controller = SyncController::start(
      {.sync = laptop.sync, .context = laptop.context, .account = laptop.account, .app = &laptop.app});
  // Both show the same comparison code while the hub waits for the person.
  std::string code;
  ASSERT_TRUE(eventually([&] {
    const auto mine = last_status(sink_);
    const auto theirs = last_status(laptop.sink);
    if (!mine || !theirs || (*mine)["pairing"].is_null() || (*theirs)["pairing"].is_null())
      return false;
    code = (*mine)["pairing"].value("code", "");
    // A missing code reads as an empty string on both sides, and two empty strings would match;
    // the check for empty keeps that from passing as agreement.
    return !code.empty() && (*theirs)["pairing"].value("code", "") == code;
  })) << log_text();

  const Uuid laptop_id = laptop.sync->identity().current().device;
  // The approval goes to the client running on the hub, as a request naming the laptop's device
  // id. The wait above has already shown that this client is up.
  ASSERT_TRUE(sync_->running_sync_client()(sync::ClientRequest{sync::ClientRequest::ApproveDevice{laptop_id}}));
  ASSERT_TRUE(eventually([&] {
    const auto theirs = last_status(laptop.sink);
    // Both conditions are read from one status, so the laptop has to be online and an active
    // device at the same time.
    return theirs && (*theirs)["phase"]["state"] == "online" && (*theirs)["device"]["status"] == "active";
  })) << files::read(laptop.dir / "sync.log").value_or("");

  // A bookmark added here afterwards is noticed by the change watcher and reaches the laptop.
  {
    auto held = MUST(db_->conn());
    MUST(held->execute_batch("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                             "('4b2f0e4e-93a3-4bd0-9d55-3c1e6b0a7f21', 'https://a.example/new', 'New', 'a.example', "
                             "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"));
  }
  const auto laptop_has_it = [&] {
    // The lock is taken anew for each try and released in between; holding it would keep the
    // laptop's own sync from storing the bookmark.
    auto held = MUST(laptop.db->conn());
    return MUST(db::query_value<std::int64_t>(
               *held, "SELECT COUNT(*) FROM bookmarks WHERE url = 'https://a.example/new'")) == 1;
  };
  EXPECT_TRUE(eventually(laptop_has_it)) << files::read(laptop.dir / "sync.log").value_or("");
}

} // namespace
} // namespace tessalytack::sync_service
