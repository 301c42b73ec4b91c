/*
 * Tests how a found update gets installed, with fake programs on PATH and an update host on
 * loopback. The PackageInstall tests call the pkexec installation directly and read back what the
 * fake programs noted. The Installation tests go the whole way: offer() publishes a signed
 * manifest and a package, updates() registers the state the commands act on, call() sends a
 * command, and settled() polls while the work goes on in the background. An offer has to be
 * published before the command that reads it, and sent statuses gather in the sink until a test
 * takes them.
 */
#include "commands/headless.hpp"
#include "commands/shell/update_commands.hpp"
#include "shell/updates/install.hpp"

#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

namespace tessalytack::shell::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using commands::Json;
using testing::HttpResponse;

// Programs on PATH that stand in for pkexec and the package tool: pkexec runs what it is given
// (after `before`, a line of shell that may end it), dpkg and rpm note their arguments and keep a
// copy of the package they were handed.
class FakeSystem {
public:
  // The system folders stay on PATH behind the fake one, so the scripts still find cp while
  // pkexec, dpkg and rpm resolve to the fakes. A second FakeSystem over the same env overwrites
  // the scripts, which is how a test changes `before`.
  explicit FakeSystem(testing::ScopedXdgEnv& env, const std::string& before = "") : bin_(env.root() / "bin") {
    fs::create_directories(bin_);
    // The arguments are noted ahead of `before`, so pkexec.args is there even when that line ends
    // the script. Otherwise exec makes the given command's exit status the script's own.
    write_program("pkexec",
                  "echo \"$@\" > '" + (env.root() / "pkexec.args").string() + "'\n" + before + "\nexec \"$@\"\n");
    for (const char* tool : {"dpkg", "rpm"})
      write_program(tool, "echo \"$1 $2\" > '" + (env.root() / "tool.args").string() + "'\ncp \"$2\" '" +
                              (env.root() / "installed").string() + "'\n");
    env.env().set("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  void write_program(const std::string& name, const std::string& body) {
    testing::write_file(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void remove_program(const std::string& name) { fs::remove(bin_ / name); }

private:
  fs::path bin_;
};

class PackageInstall : public testing::TempEnvTest {
protected:
  // Must match the name the installer builds. It depends only on the process id, so a second
  // install in this process can start only once the first has removed its folder.
  fs::path staging() const { return xdg_.runtime_dir() / ("tessalytack-update-" + std::to_string(::getpid())); }
};

// Follows the package through the two notes: pkexec.args has to name the staged file, and
// tool.args a file of the same name in another folder. So the command run under pkexec made its
// own copy before it called the tool.
TEST_F(PackageInstall, TheToolInstallsARootSideCopyOfTheCheckedBytes) {
  FakeSystem system(xdg_);
  ASSERT_TRUE(install_package_with_pkexec("package bytes", PackageKind::deb));
  const std::string args = testing::read_file(xdg_.root() / "tool.args");
  EXPECT_TRUE(args.starts_with("-i ")) << args;
  EXPECT_TRUE(args.ends_with("/tessalytack-update.deb\n")) << args;
  EXPECT_EQ(args.find(staging().string()), std::string::npos) << "the tool gets the copy, not the staged file";
  EXPECT_EQ(testing::read_file(xdg_.root() / "installed"), "package bytes");
  EXPECT_NE(testing::read_file(xdg_.root() / "pkexec.args").find(staging().string() + "/tessalytack-update.deb"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(staging()));

  ASSERT_TRUE(install_package_with_pkexec("rpm bytes", PackageKind::rpm));
  EXPECT_TRUE(testing::read_file(xdg_.root() / "tool.args").starts_with("-U "));
}

// Exit 126 is what pkexec returns for a dismissed dialog, so that case alone becomes
// password_cancelled. In the last case the script writes over its seventh argument, the staged
// package, and still goes on to exec, so the refusal has to come from the command that pkexec
// runs.
TEST_F(PackageInstall, EveryEndOfPkexecHasItsProblemAndTheStagingFolderGoes) {
  struct Case {
    const char* what;
    std::string before;
    UpdateProblem problem;
  };
  const std::vector<Case> cases = {
      {"the password dialog dismissed", "exit 126", UpdateProblem::password_cancelled},
      {"not authorised", "exit 1", UpdateProblem::install_failed},
      {"ended by a signal", "kill -9 $$", UpdateProblem::install_failed},
      // Another process of the user swaps the staged package after the check: the root side refuses it.
      {"the staged package swapped", "printf 'evil' > \"$7\"", UpdateProblem::install_failed},
  };
  for (const Case& c : cases) {
    FakeSystem system(xdg_, c.before);
    fs::remove(xdg_.root() / "installed");
    auto installed = install_package_with_pkexec("package bytes", PackageKind::deb);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.problem) << c.what;
    EXPECT_FALSE(fs::exists(xdg_.root() / "installed")) << c.what;
    EXPECT_FALSE(fs::exists(staging())) << c.what;
  }
}

TEST_F(PackageInstall, WithoutPkexecAToolOrAFreshStagingFolderNothingIsInstalled) {
  {
    FakeSystem system(xdg_);
    system.remove_program("pkexec");
    // Makes the fake folder the whole of PATH; otherwise a pkexec installed in /usr/bin would be
    // found and run.
    xdg_.env().set("PATH", (xdg_.root() / "bin").string());
    auto missing = install_package_with_pkexec("bytes", PackageKind::deb);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), UpdateProblem::install_failed);
  }
  FakeSystem system(xdg_);
  auto no_tool = install_package_with_pkexec("bytes", PackageKind::none);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), UpdateProblem::install_failed);

  fs::create_directories(staging());
  auto existing = install_package_with_pkexec("bytes", PackageKind::deb);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), UpdateProblem::failed);
  EXPECT_TRUE(fs::exists(staging())) << "a folder that was there is not ours to remove";
  EXPECT_FALSE(fs::exists(xdg_.root() / "tool.args"));
  fs::remove(staging());
}

// A relative XDG_RUNTIME_DIR is passed over as if it were not set. The choice then falls to
// XDG_CACHE_HOME, and without that to .cache in the home folder.
TEST_F(PackageInstall, StagingFollowsTheRuntimeThenTheCacheFolder) {
  EXPECT_EQ(staging_base(), xdg_.runtime_dir());
  xdg_.env().set("XDG_RUNTIME_DIR", "relative/run");
  xdg_.env().set("XDG_CACHE_HOME", "/cache/here");
  EXPECT_EQ(staging_base(), fs::path("/cache/here"));
  xdg_.env().unset("XDG_CACHE_HOME");
  EXPECT_EQ(staging_base(), xdg_.home() / ".cache");
}

// The whole installation: an update host on loopback, the state and its commands, a restart noted.
class Installation : public testing::TempEnvTest {
protected:
  Installation()
      : certificates_(testing::make_test_certificates()),
        server_({.tls_certificate = certificates_.server_certificate, .tls_key = certificates_.server_key}) {}

  // Commands reach the state through states_, so a test that calls this again relies on the new
  // state taking the old one's place. The restart callback only sets a flag, under the mutex
  // because the installation runs off the test's thread.
  std::shared_ptr<Updates> updates(PackageKind kind) {
    UpdatesSetup setup;
    setup.updater = {.manifest_url = server_.url("/tack/updates/latest.json"),
                     .public_key = signer_.public_key(),
                     .current_version = "0.1.0",
                     .package_kind = kind,
                     .timeout = seconds(5),
                     .authority = certificates_.authority};
    setup.channel_file = xdg_.root() / "channel";
    setup.now = [] { return std::chrono::system_clock::now(); };
    auto made = std::make_shared<Updates>(testing::test_runtime().transfers(), setup);
    made->set_restart([this] {
      std::lock_guard lock(mutex_);
      restarted_ = true;
      changed_.notify_all();
    });
    states_.manage(made);
    return made;
  }

  // A manifest offering `version` with the package `bytes`, served as `package`.
  void offer(const std::string& version, const std::string& bytes, HttpResponse package = {}) {
    // A response that sets only a status or a fault has no body either, so it gets `bytes`. One
    // with its own body or chunks is kept, while the signature below still covers `bytes`; chunks
    // meant to install must therefore join up to exactly that.
    if (package.body.empty() && package.chunks.empty())
      package.body = bytes;
    server_.route("GET", "/pkg", package);
    // The platform key names no package kind, so one manifest serves the deb, AppImage and unknown
    // kinds alike. The package's signature is inside it as base64 text, while the manifest's own
    // signature is served as a separate file.
    const nlohmann::json manifest = {{"version", version},
                                     {"notes", "- Faster"},
                                     {"platforms",
                                      {{"linux-x86_64",
                                        {{"url", server_.url("/pkg")},
                                         {"signature", testing::base64(signer_.sign(bytes, "version:" + version))}}}}}};
    server_.route("GET", "/tack/updates/latest.json", HttpResponse{.body = manifest.dump()});
    server_.route("GET", "/tack/updates/latest.json.minisig",
                  HttpResponse{.body = signer_.sign(manifest.dump(), "manifest")});
  }

  // A refusal comes back through the same value: install_update answers null once started, but an
  // object with a `message` when there is no update.
  Json call(const char* name) { return commands::call_command(dispatcher_, name, Json::object()).value; }

  // Waits until the status leaves downloading and installing, or the program restarts.
  std::string settled(Updates& updates) {
    // 500 rounds of 20 ms give up after about 10 seconds. The flag is read first because a
    // finished installation stays in the installing state, which would otherwise use up all the
    // rounds. Nothing clears the flag, so a test can only settle one restart, as its last step.
    for (int i = 0; i < 500; ++i) {
      {
        std::unique_lock lock(mutex_);
        if (restarted_)
          return "restarted";
      }
      const UpdateState state = updates.status().state;
      if (state != UpdateState::downloading && state != UpdateState::installing)
        return to_json(updates.status()).dump();
      std::this_thread::sleep_for(20ms);
    }
    return "still running";
  }

  std::vector<Json> statuses() {
    std::vector<Json> sent;
    for (auto& [name, payload] : sink_.take())
      sent.push_back(payload);
    return sent;
  }

  testing::MinisignSigner signer_;
  // Has to be declared before server_, whose constructor reads it. Likewise sink_ and states_ come
  // before app_, and app_ before dispatcher_.
  testing::TestCertificates certificates_;
  testing::HttpServer server_;
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, testing::test_runtime()};
  commands::Dispatcher dispatcher_{commands::command_table(), app_};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool restarted_ = false;
};

TEST_F(Installation, ADebianBuildDownloadsInstallsUnderPkexecAndRestarts) {
  FakeSystem system(xdg_);
  offer("0.2.0", "new program");
  auto state = updates(PackageKind::deb);
  EXPECT_EQ(call("check_for_updates")["state"], "available");
  (void)sink_.take();
  EXPECT_EQ(call("install_update"), Json(nullptr));
  EXPECT_EQ(call("install_update"), Json(nullptr)) << "a second call while downloading starts nothing";
  EXPECT_EQ(settled(*state), "restarted");
  EXPECT_EQ(testing::read_file(xdg_.root() / "installed"), "new program");
  const std::vector<Json> sent = statuses();
  // The first and last statuses are fixed, but the number of progress reports between them depends
  // on timing, so only a minimum is checked.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front().dump(), R"({"state":"downloading","version":"0.2.0","received":0,"total":null})");
  EXPECT_EQ(sent.back().dump(), R"({"state":"installing","version":"0.2.0"})");
  const auto downloads = std::ranges::count_if(
      server_.requests(), [](const testing::HttpRequest& request) { return request.path() == "/pkg"; });
  EXPECT_EQ(downloads, 1);
}

TEST_F(Installation, DownloadFailuresBecomeTheirProblems) {
  FakeSystem system(xdg_);
  auto state = updates(PackageKind::deb);
  struct Case {
    const char* what;
    std::function<void()> serve;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a package that is not the signed one",
       [&] { offer("0.2.0", "signed bytes", HttpResponse{.body = "other bytes"}); }, "bad_signature"},
      {"a server error", [&] { offer("0.2.0", "bytes", HttpResponse{.status = 500}); }, "failed"},
      {"a connection that breaks",
       [&] { offer("0.2.0", "bytes", HttpResponse{.fault = testing::HttpFault::DropConnection}); }, "no_connection"},
  };
  // One state goes through all the cases, so each check also shows that the failure before it left
  // the updater able to find the update again.
  for (const Case& c : cases) {
    c.serve();
    ASSERT_EQ(call("check_for_updates")["state"], "available") << c.what;
    ASSERT_EQ(call("install_update"), Json(nullptr));
    EXPECT_EQ(settled(*state), R"({"state":"failed","version":"0.2.0","problem":")" + std::string(c.problem) + "\"}")
        << c.what;
    EXPECT_TRUE(state->pending()) << "a failed installation can be tried again";
  }
}

TEST_F(Installation, AnUnknownKindOrAnAppImageThatIsNotThereDownloadsAndFails) {
  FakeSystem system(xdg_);
  offer("0.2.0", "bytes");
  fs::create_directories(xdg_.root() / "folder.AppImage");
  struct Case {
    PackageKind kind;
    std::optional<std::string> appimage;
  };
  // APPIMAGE stays set from one round to the next, so the round without a path has to come first.
  // A relative path and a path to a folder end in the same problem as a kind with no way to
  // install.
  for (const Case& c : {Case{PackageKind::none, std::nullopt}, Case{PackageKind::appimage, "relative.AppImage"},
                        Case{PackageKind::appimage, (xdg_.root() / "folder.AppImage").string()}}) {
    if (c.appimage)
      xdg_.env().set("APPIMAGE", *c.appimage);
    auto state = updates(c.kind);
    ASSERT_EQ(call("check_for_updates")["state"], "available");
    ASSERT_EQ(call("install_update"), Json(nullptr));
    EXPECT_EQ(settled(*state), R"({"state":"failed","version":"0.2.0","problem":"install_failed"})")
        << c.appimage.value_or("no AppImage");
  }
  EXPECT_FALSE(fs::exists(xdg_.root() / "tool.args"));
}

// Needs no FakeSystem, since an AppImage is replaced at its own path without pkexec. The new file
// has to be executable like the old one, or it could not be started again.
TEST_F(Installation, ARunningAppImageIsReplacedInPlaceAndRestarts) {
  const fs::path appimage = xdg_.root() / "Tack.AppImage";
  testing::write_file(appimage, "old program");
  fs::permissions(appimage, fs::perms::owner_all);
  xdg_.env().set("APPIMAGE", appimage.string());
  offer("0.2.0", "new program");
  auto state = updates(PackageKind::appimage);
  ASSERT_EQ(call("check_for_updates")["state"], "available");
  ASSERT_EQ(call("install_update"), Json(nullptr));
  EXPECT_EQ(settled(*state), "restarted");
  EXPECT_EQ(testing::read_file(appimage), "new program");
  EXPECT_TRUE((fs::status(appimage).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(Installation, CancelBeforeOrDuringTheDownloadPutsBackTheUpdateAndAfterItDoesNothing) {
  FakeSystem system(xdg_);
  auto state = updates(PackageKind::deb);
  EXPECT_EQ(call("install_update")["message"], "No update to install");
  EXPECT_EQ(state->status().state, UpdateState::unknown);
  EXPECT_EQ(call("cancel_update"), Json(nullptr)) << "nothing to cancel";

  // Slow enough that the cancel comes first, whether before the download began or during it.
  offer("0.2.0", "aaaabbbb", HttpResponse{.chunks = {"aaaa", "bbbb"}, .chunk_delay = 500ms});
  const Json available = call("check_for_updates");
  ASSERT_EQ(call("install_update"), Json(nullptr));
  EXPECT_EQ(call("cancel_update"), Json(nullptr));
  EXPECT_EQ(settled(*state), available.dump());
  EXPECT_FALSE(fs::exists(xdg_.root() / "tool.args"));

  // During: once some of the package has arrived.
  offer("0.2.0", "aaaabbbbccccdddd", HttpResponse{.chunks = {"aaaa", "bbbb", "cccc", "dddd"}, .chunk_delay = 300ms});
  ASSERT_EQ(call("install_update"), Json(nullptr));
  // Waits up to 2 seconds for the first bytes. The chunks come 300 ms apart, so there is time to
  // cancel before the last of the four.
  for (int i = 0; i < 200 && state->status().received == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state->status().state, UpdateState::downloading);
  ASSERT_GT(state->status().received, 0u);
  EXPECT_EQ(call("cancel_update"), Json(nullptr));
  EXPECT_EQ(settled(*state), available.dump());
  EXPECT_FALSE(fs::exists(xdg_.root() / "tool.args"));

  // Once the download is over the handle is gone: a cancel changes nothing.
  offer("0.2.0", "aaaabbbb");
  ASSERT_EQ(call("check_for_updates")["state"], "available");
  ASSERT_EQ(call("install_update"), Json(nullptr));
  EXPECT_EQ(settled(*state), "restarted");
  EXPECT_EQ(call("cancel_update"), Json(nullptr));
  EXPECT_EQ(state->status().state, UpdateState::installing);
  EXPECT_EQ(testing::read_file(xdg_.root() / "installed"), "aaaabbbb");
}

TEST_F(Installation, ProgressComesAtMostOncePer150MillisecondsWithoutATotalWhenNoneWasSent) {
  FakeSystem system(xdg_);
  // Twelve chunks 50 ms apart take about 600 ms, and 600 / 150 gives four reports. The limit of 8
  // allows for uneven timing but still fails if every chunk is reported.
  std::vector<std::string> chunks(12, std::string(1000, 'x'));
  std::string whole;
  for (const std::string& chunk : chunks)
    whole += chunk;
  offer("0.2.0", whole, HttpResponse{.chunks = chunks, .chunk_delay = 50ms});
  auto state = updates(PackageKind::deb);
  ASSERT_EQ(call("check_for_updates")["state"], "available");
  (void)sink_.take();
  ASSERT_EQ(call("install_update"), Json(nullptr));
  EXPECT_EQ(settled(*state), "restarted");
  std::vector<Json> progress;
  for (const Json& status : statuses())
    if (status["state"] == "downloading" && status["received"] != 0)
      progress.push_back(status);
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.size(), 8u) << "12 chunks 50 ms apart give about four reports";
  for (const Json& status : progress)
    EXPECT_EQ(status["total"], nullptr);
}

// install_update reads the manifest again and does not rely on the earlier check. The host now
// offers 0.1.0, the version already running, so the pending 0.2.0 is dropped.
TEST_F(Installation, AReCheckThatFindsNothingNewerEndsUpToDate) {
  FakeSystem system(xdg_);
  offer("0.2.0", "bytes");
  auto state = updates(PackageKind::deb);
  ASSERT_EQ(call("check_for_updates")["state"], "available");
  offer("0.1.0", "bytes");
  ASSERT_EQ(call("install_update"), Json(nullptr));
  // Only the state is compared, because an up_to_date status also carries the time of the check,
  // taken here from the real clock.
  EXPECT_EQ(Json::parse(settled(*state))["state"], "up_to_date");
  EXPECT_FALSE(state->pending());
}

} // namespace
} // namespace tessalytack::shell::updates
