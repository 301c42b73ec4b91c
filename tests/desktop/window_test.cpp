// The real tessalytack window under Xvfb, driven through WebKitWebDriver: the capabilities record,
// the bridge's rejections and shell operations, the content-security policy and the navigation lock.
#include "db/connection_options.hpp"
#include "db/rows.hpp"
#include "desktop/program_window.hpp"
#include "desktop/webdriver.hpp"
#include "library_db/library_functions.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_codecs.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace tessalytack::testing {
namespace {

// The test build has no update key, so it offers no updates.
constexpr const char* kExpectedAppInfo =
    R"({"platform":"desktop","capabilities":{"file_manager":true,"tray":true,"autostart":true,"updates":"none",)"
    R"("browser_capture":true,"mcp":true,"quit":true,"folder_picker":true,"share_intake":false,"haptics":false,)"
    R"("icon_service":true,"feedback":true}})";

// The tests of this suite share one running program, one page and one library, so what a test
// leaves behind is there for the next. Tests that need other arguments or end the program start
// their own below.
class DesktopWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    env_ = new ScopedXdgEnv;
    data_dir_ = new TempDir;
    data_env_ = new ScopedEnv;
    // Has to come before the session: the driver, and through it the program, gets the environment
    // as it is when the driver is spawned.
    data_env_->set("TESSALYTACK_DATA_DIR", data_dir_->path().string());
    session_ = new WebDriverSession({"--automation"});
    session_->wait_for_page();
  }
  static void TearDownTestSuite() {
    // The reverse of the setup: the program has to be gone before its environment is put back and
    // its data folder is removed.
    delete session_;
    delete data_env_;
    delete data_dir_;
    delete env_;
  }

  static json bridge(const std::string& kind, const std::string& name, const json& args = json::object()) {
    return session_->bridge(kind, name, args);
  }

  // The members are static because gtest makes a new fixture object for each test, while these
  // have to last for the whole suite.
  static ScopedXdgEnv* env_;
  static TempDir* data_dir_;
  static ScopedEnv* data_env_;
  static WebDriverSession* session_;
};

ScopedXdgEnv* DesktopWindow::env_ = nullptr;
TempDir* DesktopWindow::data_dir_ = nullptr;
ScopedEnv* DesktopWindow::data_env_ = nullptr;
WebDriverSession* DesktopWindow::session_ = nullptr;

TEST_F(DesktopWindow, LibraryOpensInTheDataFolderAndReportsReady) {
  // The comparison is exact, so moved_aside must be there as null and no further field may appear.
  const json ready = {{"state", "ready"}, {"damaged", false}, {"moved_aside", nullptr}};
  json status = bridge("invoke", "get_library_status");
  // Polls for up to about 10 seconds, but only while the state is exactly "opening". Any other
  // answer, an error included, ends the loop at once and is judged below.
  for (int i = 0; i < 100 && status == json{{"value", {{"state", "opening"}}}}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = bridge("invoke", "get_library_status");
  }
  EXPECT_EQ(status, (json{{"value", ready}}));
  EXPECT_TRUE(std::filesystem::exists(data_dir_->path() / "tessalytack.db"));
  // A ready library is not reopened.
  EXPECT_EQ(bridge("invoke", "retry_library"), (json{{"value", nullptr}}));
  EXPECT_EQ(bridge("invoke", "get_library_status"), (json{{"value", ready}}));
}

TEST_F(DesktopWindow, CapabilitiesRecordIsExactFrozenAndSurvivesReload) {
  // Tries to replace the record, change a field, change a nested field and delete the record. Each
  // try has its own catch, so one that throws does not keep the next from running; the returned
  // text shows whether any had an effect.
  const std::string tamper = R"js(
    try { window.__TESSALY__ = { platform: 'android' }; } catch (e) {}
    try { window.__TESSALY__.platform = 'ios'; } catch (e) {}
    try { window.__TESSALY__.capabilities.tray = false; } catch (e) {}
    try { delete window.__TESSALY__; } catch (e) {}
    return JSON.stringify(window.__TESSALY__);
  )js";
  // Both sides are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(session_->execute("return JSON.stringify(window.__TESSALY__);"), kExpectedAppInfo);
  EXPECT_EQ(session_->execute(tamper), kExpectedAppInfo);
  // Object.keys lists only enumerable properties, so the record must be defined as a hidden one.
  EXPECT_EQ(session_->execute("return Object.keys(window).includes('__TESSALY__');"), false);
  // Outside strict mode a refused write is silently dropped; strict mode turns it into a
  // TypeError. The top level has no field "quit" (it lies under capabilities), so this also shows
  // that no field can be added.
  EXPECT_EQ(session_->execute("'use strict'; try { window.__TESSALY__.quit = false; return 'assigned'; } "
                              "catch (e) { return e.name; }"),
            "TypeError");

  // A reload gives the page a new window object, so the record has to be put there again before
  // the page is read.
  session_->refresh();
  session_->wait_for_page();
  EXPECT_EQ(session_->execute("return JSON.stringify(window.__TESSALY__);"), kExpectedAppInfo);
}

TEST_F(DesktopWindow, UnknownCommandsAreRejectedWithTheirName) {
  // Three of the names differ from the real command get_library_status only in case, a trailing
  // space or hyphens, so the match must be exact. The error has to repeat the name as given, with
  // the space too.
  for (const char* name : {"no_such_command", "Get_library_status", "get_library_status ", "get-library-status", "abc",
                           "a_name_that_is_much_too_long_for_any_command"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bridge("invoke", name), (json{{"error", std::string("Command ") + name + " not found"}}));
  }
}

TEST_F(DesktopWindow, ShellOperationsAnswerAndUnknownOnesAreRefused) {
  // The version is fixed here and has to change together with the program's.
  EXPECT_EQ(bridge("shell", "app.version"), (json{{"value", "0.1.0"}}));
  EXPECT_EQ(bridge("shell", "window.isVisible"), (json{{"value", true}}));
  EXPECT_EQ(bridge("shell", "window.setTheme", json{{"theme", "dark"}}), (json{{"value", nullptr}}));
  EXPECT_EQ(bridge("shell", "shell.execute"), (json{{"error", "the shell operation shell.execute is not allowed"}}));
  // Only the presence of an error is checked, not its words: the operation is known, but its
  // argument is not accepted.
  EXPECT_TRUE(bridge("shell", "window.setTheme", json{{"theme", "purple"}}).contains("error"));
}

TEST_F(DesktopWindow, PolicyBlocksInlineScripts) {
  // The script element is added by code that may run, but its own text is inline and so falls
  // under the policy. The violation event comes later than the append, hence the 300 ms before the
  // answer.
  json result = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    let violated = null;
    document.addEventListener('securitypolicyviolation', (e) => { violated = e.effectiveDirective; });
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 300);
  )js");
  EXPECT_EQ(result.at("ran"), false);
  // violated stays null when no event came. A string here shows that the policy stopped the
  // script, and not some other cause.
  EXPECT_TRUE(result.at("violated").is_string()) << result.dump();
}

TEST_F(DesktopWindow, PagesCarryThePolicyWithTheBundleHash) {
  // The hash is worked out in the page from the bundle as served, then put in base64 as a policy
  // writes it. The test therefore needs no change when the bundle does.
  json result = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    (async () => {
      const page = await fetch('/settings');
      const policy = page.headers.get('content-security-policy');
      const bundle = document.querySelector('script[src]').getAttribute('src');
      const script = await fetch(bundle);
      const digest = await crypto.subtle.digest('SHA-256', await script.arrayBuffer());
      const hash = btoa(String.fromCharCode(...new Uint8Array(digest)));
      return { policy, hash, type: page.headers.get('content-type'), scriptPolicy: script.headers.get('content-security-policy'),
               scriptType: script.headers.get('content-type'), body: (await page.text()).includes('id="root"') };
    })().then(done, (error) => done({ error: String(error) }));
  )js");
  // A failed fetch or digest arrives as an "error" field; without this stop the lookups below
  // would throw on missing fields.
  ASSERT_FALSE(result.contains("error")) << result.dump();
  const std::string policy = result.at("policy");
  // The text includes the directive's name and 'self' right before the hash, so the hash has to be
  // the second source of script-src; finding it elsewhere in the policy is not enough.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-" + result.at("hash").get<std::string>() + "'"), std::string::npos)
      << policy;
  EXPECT_EQ(result.at("type"), "text/html");
  EXPECT_EQ(result.at("body"), true);
  // A header that was not sent is read as null: the policy goes with the page, not with the
  // script.
  EXPECT_EQ(result.at("scriptPolicy"), nullptr);
  EXPECT_EQ(result.at("scriptType"), "text/javascript");
}

TEST_F(DesktopWindow, NavigationOffTheInterfaceAndNewWindowsAreRefused) {
  // window.open returns null when no window was made. The address is the interface's own, so the
  // refusal is about the new window and not about where it leads.
  EXPECT_EQ(session_->execute("return window.open('tack://localhost/', '_blank') === null;"), true);
  // Addresses that would load at once if they were let through.
  for (const char* address : {"about:blank", "data:text/html,<p>elsewhere</p>"}) {
    SCOPED_TRACE(address);
    session_->execute("location.href = arguments[0];", json::array({address}));
    // Setting location.href only starts a navigation, so a second script looks at the address 400
    // ms later. If the page had been left, it would show the other address.
    json at = session_->execute_async(R"js(
      const done = arguments[arguments.length - 1];
      setTimeout(() => done(location.href), 400);
    )js");
    EXPECT_EQ(at, "tack://localhost/");
  }
  EXPECT_EQ(session_->execute("return location.origin;"), "tack://localhost");
}

TEST_F(DesktopWindow, CallsFromASubframeGetNoAnswer) {
  // A frame's first document exists even though the policy lets nothing load into it.
  session_->execute(R"js(
    window.__answers = [];
    window.addEventListener('message', (e) => {
      try { const m = JSON.parse(e.data); if (m.tessaly === 'answer') window.__answers.push(m.id); } catch (err) {}
    });
    document.body.appendChild(document.createElement('iframe'));
  )js");
  // The script added the frame to the end of the body; index 0 takes it as the page's only frame.
  // Scripts run inside it until the switch back.
  session_->switch_to_frame(0);
  // Tries two ways to send a call, to the parent page and to the frame's own window. The ids 901
  // and 902 lie above those the page's own calls are expected to reach, so an answer to them can
  // be told apart.
  session_->execute(R"js(
    const call = (id) => JSON.stringify({ tessaly: 'call', id, kind: 'shell', operation: 'app.version', args: {} });
    parent.postMessage(call(901), '*');
    window.postMessage(call(902), '*');
  )js");
  // Without this the bridge call below would run inside the frame.
  session_->switch_to_frame(std::nullopt);
  // A call from the page itself, sent after the frame's, comes back; the frame's never does.
  EXPECT_EQ(bridge("shell", "app.version"), (json{{"value", "0.1.0"}}));
  // Gives a late answer 300 ms more to arrive before the list is read.
  json answered = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    setTimeout(() => done(window.__answers), 300);
  )js");
  // Answers to the page's own calls may be in the list too, so it is checked by id and not for
  // being empty.
  for (const json& id : answered)
    EXPECT_LT(id.get<int>(), 900);
  // The page is shared with the later tests, so the frame is taken out again.
  session_->execute("document.querySelector('iframe').remove();");
}

TEST_F(DesktopWindow, ABookmarksPictureLoadsThroughTheImageScheme) {
  // The bookmark is made through the program itself, which gives the id; the picture address is
  // then written straight into the library file.
  const json added =
      bridge("invoke", "add_bookmark", {{"url", "https://example.com/pictured"}, {"tags", json::array()}});
  ASSERT_TRUE(added.contains("value")) << added.dump();
  const std::int64_t id = added["value"]["bookmark"]["id"];
  const std::string image = "https://example.com/pictured.png";
  {
    // The program has the same file open, so this connection waits up to 5 seconds for a lock
    // instead of failing at once. It is closed at the end of the block, before the page asks for
    // the picture.
    auto library = db::Connection::open(data_dir_->path() / "tessalytack.db", db::OpenMode::ReadWrite);
    ASSERT_TRUE(library);
    ASSERT_TRUE(db::set_busy_timeout(*library, std::chrono::seconds(5)));
    ASSERT_TRUE(library_db::register_library_functions(*library));
    ASSERT_TRUE(db::execute(*library, "UPDATE bookmarks SET image_url = ?1 WHERE id = ?2", image, id));
  }
  // The thumbnail as a build would have stored it: 7 × 5, so the page can tell it from the
  // 1 × 1 answer of a refused picture.
  const auto png = pictures::encode_png(pictures::Raster{7, 5, 3, std::vector<std::uint8_t>(105, 90)});
  ASSERT_TRUE(png);
  // The file's name is derived from the picture's address, so it has to be the same text that was
  // stored in image_url.
  ASSERT_TRUE(pictures::write_picture_file(pictures::picture_file_name(data_dir_->path() / "thumbs",
                                                                       pictures::picture_key(image),
                                                                       pictures::PictureKind::Preview, "png"),
                                           *png));
  // The whole path is encoded as one segment: for id 12 it is b%2F12%2Fimage. A load error answers
  // at once, so it shows in the comparison and does not run into a script timeout.
  const json loaded = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => done({ error: true });
    img.src = 'tvimg://localhost/' + encodeURIComponent('b/' + arguments[0] + '/image') + '?v=1';
  )js",
                                              json::array({id}));
  EXPECT_EQ(loaded, (json{{"width", 7}, {"height", 5}}));

  // An SVG icon with a handler and outside references shows, running and loading nothing.
  HttpServer outside;
  const std::string icon = "https://example.com/pictured.svg";
  // Three ways to reach outside, each with its own path on the local server: a fetch from the load
  // handler, an image, and a frame inside foreignObject. A request that gets through would be
  // recorded there.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                          "width=\"8\" height=\"6\" onload=\"fetch('" +
                          outside.url("/ran") +
                          "')\">"
                          "<image href=\"" +
                          outside.url("/image.png") +
                          "\" width=\"8\" height=\"6\"/>"
                          "<foreignObject><iframe xmlns=\"http://www.w3.org/1999/xhtml\" src=\"" +
                          outside.url("/frame") + "\"/></foreignObject></svg>";
  {
    auto library = db::Connection::open(data_dir_->path() / "tessalytack.db", db::OpenMode::ReadWrite);
    ASSERT_TRUE(library);
    ASSERT_TRUE(db::set_busy_timeout(*library, std::chrono::seconds(5)));
    ASSERT_TRUE(library_db::register_library_functions(*library));
    ASSERT_TRUE(db::execute(*library, "UPDATE bookmarks SET favicon_url = ?1 WHERE id = ?2", icon, id));
  }
  ASSERT_TRUE(pictures::write_picture_file(pictures::picture_file_name(data_dir_->path() / "thumbs",
                                                                       pictures::picture_key(icon),
                                                                       pictures::PictureKind::Icon, "svg"),
                                           std::vector<std::uint8_t>(svg.begin(), svg.end())));
  // Waits 500 ms after the load before answering, so that a request started by the picture would
  // have time to reach the server.
  const json shown = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const img = new Image();
    img.onload = () => setTimeout(() => done({ width: img.naturalWidth, height: img.naturalHeight }), 500);
    img.onerror = () => done({ error: true });
    img.src = 'tvimg://localhost/' + encodeURIComponent('b/' + arguments[0] + '/icon') + '?v=2';
  )js",
                                             json::array({id}));
  // The size comes from the SVG's own width and height, which shows that the picture itself was
  // drawn. Without this check an empty request list could also mean that it never loaded.
  EXPECT_EQ(shown, (json{{"width", 8}, {"height", 6}}));
  EXPECT_TRUE(outside.requests().empty());
}

TEST(DesktopStart, AutostartLeavesTheWindowUnmapped) {
  ScopedXdgEnv env;
  WebDriverSession session({"--automation", "--autostart"});
  session.wait_for_page();
  // The page has loaded and answers the bridge although no window is shown; both the shell and the
  // page itself have to report it hidden.
  EXPECT_EQ(session.bridge("shell", "window.isVisible"), (json{{"value", false}}));
  EXPECT_EQ(session.execute("return document.visibilityState;"), "hidden");
}

TEST(DesktopStart, EndsCleanlyWhenTheSessionTerminatesIt) {
  ScopedXdgEnv env;
  // Started directly and not through the driver, because the test needs the program's own exit
  // status.
  ChildProcess program({tessalytack_path().string(), "--autostart"});
  // The library file appears only after the signal handlers are in place; a fixed pause was too
  // short on a busy machine. Then give the web view a moment to come up before the signal.
  for (int i = 0; i < 400 && !std::filesystem::exists(env.data_dir() / "tessalytack.db"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A program killed by the signal gives no status at all, so 0 means that it caught SIGTERM and
  // exited by itself within 20 seconds.
  EXPECT_EQ(program.terminate(std::chrono::seconds(20)), 0);
}

TEST(DesktopStart, RunsWithoutTheTrayLibraryAndQuitsCleanly) {
  namespace fs = std::filesystem;
  TempDir dir;
  // A file of the tray library's name that is no library: the loader takes it first and fails.
  fs::create_directory(dir / "lib");
  write_file(dir / "lib/libayatana-appindicator3.so.1", "not a library\n");
  // The folder with the false library goes first, so it is searched before the inherited ones,
  // which stay in place for the other libraries.
  std::string library_path = (dir / "lib").string();
  if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
    library_path += std::string(":") + inherited;
  // The driver starts the program through this wrapper, which tells its process id and status
  // (whole: the status file appears only once written).
  const fs::path wrapper = dir / "tessalytack";
  // The program runs in the background so that $! gives its process id, and "$@" passes on the
  // driver's arguments. The wait then makes $? the program's exit status, which is written to
  // status.part and moved to its final name.
  write_file(wrapper, "#!/bin/sh\n'" + tessalytack_path().string() + "' \"$@\" &\necho $! > '" +
                          (dir / "pid").string() + "'\nwait $!\necho $? > '" + (dir / "status.part").string() +
                          "' && mv '" + (dir / "status.part").string() + "' '" + (dir / "status").string() + "'\n");
  // The wrapper is started as a program, so it needs the right to be executed.
  fs::permissions(wrapper, fs::perms::owner_all);

  ProgramWindow program({.env = {{"LD_LIBRARY_PATH", library_path}}, .program = wrapper});
  EXPECT_EQ(program.bridge("shell", "window.isVisible"), (json{{"value", true}}));
  std::string pid = read_file(dir / "pid");
  // echo ends the number with a line feed; left in, it would become part of the /proc path below.
  pid.erase(pid.find_last_not_of('\n') + 1);
  // The maps file lists the files mapped into the process, so a loaded library would show there by
  // its path.
  EXPECT_EQ(read_file("/proc/" + pid + "/maps").find("libayatana-appindicator3"), std::string::npos)
      << "the tray library was loaded after all";
  // Labels for a tray that is not there are only stored.
  const json labels = {{"open", "Öffnen"}, {"quit", "Beenden"}, {"tooltip", "Tipp"}};
  // A successful call that returns nothing answers null; the labels read back next must be equal
  // to those sent, the non-ASCII letter included.
  EXPECT_EQ(program.invoke("set_tray_labels", {{"labels", labels}}), nullptr);
  EXPECT_EQ(program.invoke("get_tray_labels"), labels);

  // The program may end before the driver hears back from the page.
  try {
    (void)program.bridge("invoke", "quit_app");
  } catch (const std::exception&) {
  }
  // Up to 20 seconds (400 × 50 ms) for the program to end and the wrapper to write its status.
  for (int i = 0; i < 400 && !fs::exists(dir / "status"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 0 with a line feed is what echo writes for a normal exit without error.
  EXPECT_EQ(read_file(dir / "status"), "0\n");
}

TEST(DesktopStart, RegistrationModesEndWithTheirStatus) {
  // The manifests go under a home of the test's own; the host lies beside the program.
  const ScopedXdgEnv env;
  const std::string program = tessalytack_path().string();
  const std::string usage = "usage: tessalytack --package-manifests <deb|rpm|arch> <root>\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The order matters: the two registrations come before the removal, and the check after the loop
  // relies on it. An extra argument after --register-host is accepted, while --package-manifests
  // fails without a root or with an unknown format.
  const Case cases[] = {
      {{"--register-host"}, 0, ""},
      {{"--register-host", "--extra"}, 0, ""},
      {{"--unregister-host"}, 0, ""},
      {{"--package-manifests", "deb"}, 1, usage},
      {{"--package-manifests", "zip", "/tmp/root"}, 1, usage},
      {{"--package-manifests"}, 1, usage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    ChildResult result = run_child({.argv = argv});
    EXPECT_EQ(result.exit_code, c.status);
    // Compared in full, so the modes that succeed must write nothing to the error output.
    EXPECT_EQ(result.err, c.err);
  }
  // The rows that run after --unregister-host all fail, so the folder has to be as empty as the
  // removal left it.
  EXPECT_TRUE(names_in(env.config_home() / "google-chrome/NativeMessagingHosts").empty());
}

} // namespace
} // namespace tessalytack::testing
