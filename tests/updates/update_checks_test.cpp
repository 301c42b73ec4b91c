/*
 * Tests how the updater looks for updates and what it reports, without installing anything. The
 * first tests cover plain functions: the JSON of each status, the time text, the note lines and
 * the channel file. The UpdateChecks tests then serve a signed manifest on loopback, run checks on
 * an Updates object and compare its status with what reached the sink. Time comes from the
 * fixture's fixed clock, or from LoopTime in the test of the daily loop, so that times can be
 * compared exactly.
 */
#include "commands/headless.hpp"
#include "commands/shell/update_commands.hpp"
#include "lifecycle/update_checks.hpp"
#include "shell/updates/update_status.hpp"
#include "shell/updates/updates.hpp"

#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessalytack::shell::updates {
namespace {

using namespace std::chrono;
using commands::Json;
using testing::HttpResponse;

TEST(UpdateStatusForm, EachStateWritesItsOwnKeysInOrder) {
  struct Case {
    UpdateStatus status;
    const char* json;
  };
  // Compared as text, so the order of the keys counts: sorted keys would put checked_at before
  // state and fail. An unknown total is written as null and not left out.
  const std::vector<Case> cases = {
      {UpdateStatus::of(UpdateState::unknown), R"({"state":"unknown"})"},
      {UpdateStatus::of(UpdateState::pacman), R"({"state":"pacman"})"},
      {UpdateStatus::checked(UpdateState::up_to_date, "2026-12-16T08:15:00+00:00"),
       R"({"state":"up_to_date","checked_at":"2026-12-16T08:15:00+00:00"})"},
      {UpdateStatus{.state = UpdateState::available, .version = "0.2.0", .notes = {"a", "b"}, .notes_url = "u#0.2.0"},
       R"({"state":"available","version":"0.2.0","notes":["a","b"],"notes_url":"u#0.2.0"})"},
      {UpdateStatus::downloading("0.2.0", 5, std::nullopt),
       R"({"state":"downloading","version":"0.2.0","received":5,"total":null})"},
      {UpdateStatus::downloading("0.2.0", 5, 10),
       R"({"state":"downloading","version":"0.2.0","received":5,"total":10})"},
      {UpdateStatus::installing("0.2.0"), R"({"state":"installing","version":"0.2.0"})"},
      {UpdateStatus::failed_with("0.2.0", UpdateProblem::password_cancelled),
       R"({"state":"failed","version":"0.2.0","problem":"password_cancelled"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_json(c.status).dump(), c.json);
}

TEST(UpdateStatusForm, CheckTimeShowsTheFractionItNeedsAndTheZeroOffset) {
  const auto at = sys_days(2026y / December / 16) + 8h + 15min;
  EXPECT_EQ(check_time_text(at), "2026-12-16T08:15:00+00:00");
  // The fraction has 3, 6 or 9 digits, the fewest that hold it exactly: 250 µs needs six and
  // becomes .000250, 7 ns needs nine. A whole second has none, not even the point.
  EXPECT_EQ(check_time_text(at + 250ms), "2026-12-16T08:15:00.250+00:00");
  EXPECT_EQ(check_time_text(at + 250us), "2026-12-16T08:15:00.000250+00:00");
  EXPECT_EQ(check_time_text(at + 7ns), "2026-12-16T08:15:00.000000007+00:00");
}

TEST(UpdateStatusForm, NotesBecomeTrimmedLinesWithoutBullets) {
  EXPECT_EQ(note_lines("- First text\r\n\n\u2022 * Second text\n  "),
            (std::vector<std::string>{"First text", "Second text"}));
  // Bullet signs are stripped from the start in any mixture, and a line with nothing else on it
  // disappears just as a blank one does.
  EXPECT_EQ(note_lines("**-- mixed\n-\n"), (std::vector<std::string>{"mixed"}));
  EXPECT_TRUE(note_lines("").empty());
}

TEST(UpdateChannel, OnlyTheWordAurTurnsTheUpdaterOff) {
  testing::TempDir dir;
  struct Case {
    const char* text;
    bool off;
  };
  // Space around the word is ignored, but its case is not.
  for (const Case& c :
       {Case{"aur\n", true}, Case{"  aur ", true}, Case{"AUR", false}, Case{"pacman", false}, Case{"", false}}) {
    testing::write_file(dir / "channel", c.text);
    EXPECT_EQ(channel_turns_updater_off(dir / "channel"), c.off) << c.text;
  }
  EXPECT_FALSE(channel_turns_updater_off(dir / "missing"));
  EXPECT_FALSE(channel_turns_updater_off(dir.path())) << "a folder cannot be read";
}

// The update host on loopback, a signed manifest, and the update state over it with a fixed clock.
class UpdateChecks : public ::testing::Test {
protected:
  UpdateChecks()
      : certificates_(testing::make_test_certificates()),
        server_({.tls_certificate = certificates_.server_certificate, .tls_key = certificates_.server_key}) {}

  // The clock is read from now_ at each call and through `this`, so the fixture has to outlive
  // every Updates made from this setup.
  UpdatesSetup setup(PackageKind kind = PackageKind::deb) {
    UpdatesSetup made;
    made.updater = {.manifest_url = server_.url("/tack/updates/latest.json"),
                    .public_key = signer_.public_key(),
                    .current_version = "0.1.0",
                    .package_kind = kind,
                    .timeout = seconds(5),
                    .authority = certificates_.authority};
    made.changelog_base = "https://example.test/tack/changelog/";
    made.channel_file = dir_ / "channel";
    made.now = [this] { return now_; };
    return made;
  }

  // The package's address has no route behind it, because a check needs just the manifest and its
  // signature. Serving again replaces the earlier manifest, which lets a test change what the host
  // offers between checks.
  void serve(const std::string& version, const char* platform = "linux-x86_64-deb") {
    const nlohmann::json manifest = {{"version", version},
                                     {"notes", "- Faster\n- Smaller"},
                                     {"platforms",
                                      {{platform,
                                        {{"url", server_.url("/pkg")},
                                         {"signature", testing::base64(signer_.sign("pkg", "version:" + version))}}}}}};
    server_.route("GET", "/tack/updates/latest.json", HttpResponse{.body = manifest.dump()});
    server_.route("GET", "/tack/updates/latest.json.minisig",
                  HttpResponse{.body = signer_.sign(manifest.dump(), "manifest")});
  }

  std::vector<std::string> states_sent() {
    std::vector<std::string> states;
    for (const auto& [name, payload] : sink_.take()) {
      // Every status goes out under this one event name, so each test that reads the states also
      // checks the name.
      EXPECT_EQ(name, "update-status");
      states.push_back(payload["state"].get<std::string>());
    }
    return states;
  }

  testing::TempDir dir_;
  testing::MinisignSigner signer_;
  testing::TestCertificates certificates_;
  testing::HttpServer server_;
  commands::RecordingSink sink_;
  // The 250 ms are there to show up in checked_at as .250.
  WallTime now_ = sys_days(2026y / December / 16) + 8h + 15min + 250ms;
};

TEST_F(UpdateChecks, ACheckGoesThroughCheckingToAvailableAndRemembersTheUpdate) {
  serve("0.2.0");
  Updates updates(testing::test_runtime().transfers(), setup());
  const UpdateStatus found = updates.check(sink_);
  EXPECT_EQ(to_json(found).dump(), R"({"state":"available","version":"0.2.0","notes":["Faster","Smaller"],)"
                                   R"("notes_url":"https://example.test/tack/changelog/#0.2.0"})");
  EXPECT_EQ(states_sent(), (std::vector<std::string>{"checking", "available"}));
  ASSERT_TRUE(updates.pending());
  EXPECT_EQ(updates.pending()->version, "0.2.0");
  EXPECT_EQ(updates.last_check(), now_);
  EXPECT_EQ(updates.status(), found);

  // Nothing newer any more: the remembered update goes, and the check was quiet.
  serve("0.1.0");
  EXPECT_EQ(updates.check(sink_), UpdateStatus::checked(UpdateState::up_to_date, "2026-12-16T08:15:00.250+00:00"));
  // `checking` is not sent this time because an update was in view when the check began; the first
  // check had none and sent it.
  EXPECT_EQ(states_sent(), (std::vector<std::string>{"up_to_date"}));
  EXPECT_FALSE(updates.pending());
}

TEST_F(UpdateChecks, AFailedCheckKeepsAnUpdateInViewAndOtherwiseSaysCheckFailed) {
  serve("0.2.0");
  Updates updates(testing::test_runtime().transfers(), setup());
  const UpdateStatus available = updates.check(sink_);
  (void)sink_.take();

  // Replaces the manifest route alone, so the next check fails at its first step while the first
  // object still remembers 0.2.0. A new Updates has nothing to fall back on and has to report the
  // failure.
  server_.route("GET", "/tack/updates/latest.json", HttpResponse{.status = 500});
  EXPECT_EQ(updates.check(sink_), available);
  EXPECT_EQ(states_sent(), (std::vector<std::string>{"available"})) << "the kept status is sent again";
  EXPECT_TRUE(updates.pending());

  Updates fresh(testing::test_runtime().transfers(), setup());
  EXPECT_EQ(fresh.check(sink_).state, UpdateState::check_failed);
  EXPECT_EQ(states_sent(), (std::vector<std::string>{"checking", "check_failed"}));
}

// The manifest has an entry for another architecture only. A known deb build can conclude that
// there is nothing for it, but with an unknown kind a missing entry proves nothing, so the check
// counts as failed.
TEST_F(UpdateChecks, NoEntryForThisSystemIsUpToDateOnlyWhenThePackageKindIsKnown) {
  serve("0.2.0", "linux-aarch64-deb");
  Updates known(testing::test_runtime().transfers(), setup(PackageKind::deb));
  EXPECT_EQ(known.check(sink_).state, UpdateState::up_to_date);
  Updates unknown(testing::test_runtime().transfers(), setup(PackageKind::none));
  EXPECT_EQ(unknown.check(sink_).state, UpdateState::check_failed);
}

TEST_F(UpdateChecks, NoCheckRunsWhileOneDownloadsInstallsOrThePackageManagerUpdates) {
  serve("0.2.0");
  Updates updates(testing::test_runtime().transfers(), setup());
  for (const UpdateStatus& busy :
       {UpdateStatus::downloading("0.2.0", 1, std::nullopt), UpdateStatus::installing("0.2.0"),
        UpdateStatus::of(UpdateState::pacman), UpdateStatus::of(UpdateState::checking)}) {
    // emit() also stores the status it sends, which is how the test puts the object into each busy
    // state without a real download. `checking` is among them, so a second check cannot start
    // while one is under way.
    updates.emit(sink_, busy);
    EXPECT_EQ(updates.check(sink_), busy);
  }
  EXPECT_EQ(updates.last_check(), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateChecks, CommandsAnswerTheStatusAndCheckUnlessThePackageManagerUpdates) {
  serve("0.2.0");
  commands::States states;
  commands::App app(sink_, states, testing::test_runtime());
  states.manage(std::make_shared<Updates>(testing::test_runtime().transfers(), setup()));
  const commands::Dispatcher dispatcher(commands::command_table(), app);

  EXPECT_EQ(commands::call_command(dispatcher, "get_update_status", Json::object()).value.dump(),
            R"({"state":"unknown"})");
  EXPECT_EQ(commands::call_command(dispatcher, "check_for_updates", Json::object()).value["state"], "available");
  EXPECT_EQ(commands::call_command(dispatcher, "get_update_status", Json::object()).value["state"], "available");
  (void)sink_.take();

  // The file is written after Updates was made and still takes effect, so it is read at the time
  // of the check. The check then answers without a request to the host and without sending a
  // status.
  testing::write_file(dir_ / "channel", "aur\n");
  const std::size_t asked = server_.requests().size();
  EXPECT_EQ(commands::call_command(dispatcher, "check_for_updates", Json::object()).value.dump(),
            R"({"state":"pacman"})");
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_EQ(server_.requests().size(), asked);
}

// The loop's time moves only while it sleeps; it stops after `limit` sleeps.
class LoopTime final : public lifecycle::Clock, public lifecycle::Sleeper {
public:
  explicit LoopTime(std::size_t limit, WallTime start) : limit_(limit), now_(start) {}
  WallTime utc_now() const override { return now_; }
  SteadyTime steady_now() const override { return SteadyTime(now_.time_since_epoch()); }
  // The time moves on even in the last sleep, the one that returns false. With a limit of 51 the
  // first 50 calls return true and the 51st ends the loop.
  bool sleep_for(seconds duration) override {
    now_ += duration;
    return ++sleeps_ < limit_;
  }

private:
  std::size_t limit_;
  std::size_t sleeps_ = 0;
  WallTime now_;
};

TEST_F(UpdateChecks, TheLoopChecksTenSecondsInAndThenOnceADay) {
  serve("0.1.0");
  // Two days and a bit: the first sleep, then 50 hourly looks.
  LoopTime time(51, now_);
  UpdatesSetup timed = setup();
  // The updater and the loop have to share one clock; with the fixture's fixed now_ the last check
  // would never grow a day old.
  timed.now = [&time] { return time.utc_now(); };
  Updates updates(testing::test_runtime().transfers(), timed);
  lifecycle::run_update_checks(updates, sink_, time, time);
  const auto requests = server_.requests();
  const auto checks = std::ranges::count_if(
      requests, [](const testing::HttpRequest& request) { return request.path() == "/tack/updates/latest.json"; });
  // Sleep number n ends at 10 s plus n - 1 hours, so the checks follow sleeps 1, 25 and 49. The
  // last sleep ends at 50 h 10 s, well before a fourth check is due. Requests for the manifest's
  // signature have another path and are not counted.
  EXPECT_EQ(checks, 3) << "at 10 s, after 24 h 10 s and after 48 h 10 s";
  EXPECT_EQ(updates.last_check(), now_ + 10s + 48h);
}

} // namespace
} // namespace tessalytack::shell::updates
