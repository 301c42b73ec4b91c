// The program on a private session bus (under Xvfb): later starts hand over to the running one,
// closing follows the close table with and without a tray host, the tray item reaches a stand-in
// StatusNotifierWatcher and its "quit" ends the program, and the opener reaches stand-ins for
// xdg-open and the file manager.
#include "desktop/bus_peer.hpp"
#include "desktop/webdriver.hpp"
#include "interface/app_context.hpp"
#include "shell/single_instance_names.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tessalytack::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// GDBus turns away methods that are not declared here before the handler sees them, so a call
// missing from this text would be refused and not recorded.
constexpr const char* kWatcherXml = R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface>)";
constexpr const char* kFileManagerXml = R"(<interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
</interface>)";

// Counts close-to-background events and keeps every answer to take_pending_opens, whoever in the
// page asked (the interface itself takes the pending open when it hears open-request).
constexpr const char* kRecorder = R"js(
  if (!window.__recorded) {
    const recorded = { events: 0, calls: {}, answers: [] };
    window.__recorded = recorded;
    window.__TESSALY_BRIDGE__.listen('close-to-background', () => { recorded.events += 1; });
    window.addEventListener('message', (event) => {
      if (typeof event.data !== 'string') return;
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (message.tessaly === 'call' && message.command === 'take_pending_opens') recorded.calls[message.id] = true;
      else if (message.tessaly === 'answer' && recorded.calls[message.id]) recorded.answers.push(message.envelope);
    });
  }
  return true;
)js";

template <typename Condition> bool eventually(Condition condition, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

GDBusConnection* test_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The reply of a method call, or null with the failure added to the test.
std::shared_ptr<GVariant> bus_call(const std::string& destination, const std::string& path, const char* interface,
                                   const char* method, GVariant* parameters, const GVariantType* reply_type) {
  GError* error = nullptr;
  // The call takes over the floating parameters. A reply of another type than reply_type counts as
  // an error, and so does none within 10000 ms; a null type accepts any reply.
  GVariant* reply = g_dbus_connection_call_sync(test_bus(), destination.c_str(), path.c_str(), interface, method,
                                                parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << " on " << destination << path << ": " << (error ? error->message : "no reply");
    g_clear_error(&error);
    return nullptr;
  }
  return {reply, g_variant_unref};
}

bool name_has_owner(const std::string& name) {
  auto reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  // Stays FALSE when the call itself failed, so a caller expecting no owner gets that answer along
  // with the failure bus_call has added.
  gboolean owned = FALSE;
  if (reply)
    g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::string single_instance_name() {
  return shell::single_instance_name(interface::build_app_context().app.identifier);
}

// A tray item as the watcher was told of it: the caller's bus name and the item's object path.
struct TrayItem {
  std::string service;
  std::string path;
};

TrayItem tray_item(const RecordedCall& registration) {
  // A registration names either an object path or a bus name. "/a/b" from :1.7 gives {":1.7",
  // "/a/b"}; "x.y" gives {"x.y", "/StatusNotifierItem"}, the path that form implies.
  const std::string named = registration.text(0);
  if (named.starts_with('/'))
    return {registration.sender, named};
  return {named, "/StatusNotifierItem"};
}

std::string item_text_property(const TrayItem& item, const char* property) {
  auto reply = bus_call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
  if (!reply)
    return {};
  GVariant* value = nullptr;
  // Get wraps the value in a variant; this unwraps it and gives a reference of its own, released
  // after the text is copied. The value may be a string, such as Title, or an object path, such as
  // Menu; g_variant_get_string reads both.
  g_variant_get(reply.get(), "(v)", &value);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

struct MenuEntry {
  int id;
  std::string label;
};

// The top level of the item's dbusmenu, entries with a label only (separators have none).
std::vector<MenuEntry> menu_entries(const TrayItem& item) {
  const std::string menu = item_text_property(item, "Menu");
  std::vector<MenuEntry> entries;
  // Asks from the root, id 0, one level down, and with an empty list of property names, which
  // means all of them.
  auto reply = bus_call(item.service, menu, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr);
  if (!reply)
    return entries;
  // The reply is a revision number and the root node. A node is its id, its properties and its
  // children, so child 1 of the reply and child 2 of the node lead to the entries.
  GVariant* layout = g_variant_get_child_value(reply.get(), 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
    const gchar* label = nullptr;
    // "&s" lends a pointer into properties, so the label is copied into the entry before
    // properties is released.
    if (g_variant_lookup(properties, "label", "&s", &label))
      entries.push_back({id, label});
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return entries;
}

void click_menu_entry(const TrayItem& item, int id) {
  // The menu's path is read from the item at the moment of the click. The result of the click is
  // dropped, but a failed call still fails the test through bus_call.
  const std::string menu = item_text_property(item, "Menu");
  (void)bus_call(item.service, menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
}

std::unique_ptr<BusPeer> fake_watcher() {
  // Says that a tray host is present, so the program may rely on the tray. The name is owned as
  // long as the returned object lives, so a test ends the tray host by letting it go.
  return std::make_unique<BusPeer>(kWatcherName, "/StatusNotifierWatcher", kWatcherXml,
                                   BusPeer::Properties{
                                       {"RegisteredStatusNotifierItems", [] { return g_variant_new_strv(nullptr, 0); }},
                                       {"IsStatusNotifierHostRegistered", [] { return g_variant_new_boolean(TRUE); }},
                                       {"ProtocolVersion", [] { return g_variant_new_int32(0); }},
                                   });
}

bool is_registration(const RecordedCall& call) { return call.method == "RegisterStatusNotifierItem"; }

// One running program driven through WebDriver, with stand-ins for xdg-open (first on PATH) and
// the file manager. The tests run in order on the same program; the last one ends it.
class BusSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Comes first: the paths below lie in its root, and the program started further down inherits
    // the environment it sets.
    env_ = new ScopedXdgEnv;
    const fs::path bin = env_->root() / "bin";
    fs::create_directories(bin);
    opened_ = new fs::path(env_->root() / "xdg-open.log");
    // Appends one line for each argument, so an opened link and the order of openings can be read
    // back from the log.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_->string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    env_->env().set("PATH", bin.string() + ":" + std::getenv("PATH"));
    file_manager_ = new BusPeer("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml);
    session_ = new WebDriverSession({"--automation"});
    session_->wait_for_page();
    // Installed before the first test, since answers given before the listener exists are not
    // kept. The recorder notes the id of a take_pending_opens call and keeps the answer with the
    // same id.
    ASSERT_EQ(session_->execute(kRecorder), true);
  }
  static void TearDownTestSuite() {
    delete session_;
    delete file_manager_;
    delete opened_;
    delete env_;
  }

  static json bridge(const std::string& kind, const std::string& name, const json& args = json::object()) {
    return session_->bridge(kind, name, args);
  }
  static json recorded() { return session_->execute("return window.__recorded;"); }
  static bool visible() { return bridge("shell", "window.isVisible") == json{{"value", true}}; }
  static void wait_until_ready() {
    ASSERT_TRUE(eventually([] { return bridge("invoke", "get_library_status").at("value").at("state") == "ready"; }))
        << "the library did not open";
  }
  // Whether some answer to take_pending_opens carried this open request.
  static bool pending_answered(const json& request) {
    // Answers gather over the whole suite, so a request counts as seen even if an earlier test
    // caused it; a test needs a path of its own.
    const json answers = recorded().at("answers");
    // An envelope is JSON text within the recorded JSON and is parsed once more before comparing.
    for (const json& envelope : answers)
      if (json::parse(envelope.get<std::string>()) == json{{"ok", true}, {"value", request}})
        return true;
    return false;
  }
  static std::vector<std::string> opened_lines() {
    std::ifstream in(*opened_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  static ChildResult second_start(std::vector<std::string> args) {
    args.insert(args.begin(), tessalytack_path().string());
    // A second start needs no display: it hands over before the window system is asked.
    return run_child({.argv = args,
                      .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                      .timeout = std::chrono::seconds(20)});
  }

  static ScopedXdgEnv* env_;
  static fs::path* opened_;
  static BusPeer* file_manager_;
  static WebDriverSession* session_;
};

ScopedXdgEnv* BusSession::env_ = nullptr;
fs::path* BusSession::opened_ = nullptr;
BusPeer* BusSession::file_manager_ = nullptr;
WebDriverSession* BusSession::session_ = nullptr;

TEST_F(BusSession, LaterStartsHandOverTheirOpenRequestAndEnd) {
  // Without an owner the second start would become the running program instead of handing over.
  ASSERT_TRUE(name_has_owner(single_instance_name()));
  const fs::path list = env_->root() / "x.tvin";
  write_file(list, "list");
  const ChildResult second = second_start({list.string()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(eventually([&] {
    return pending_answered({{"kind", "tvin-path"}, {"path", list.string()}});
  })) << recorded().dump();

  // The same through gdbus, with a path relative to the caller's working folder.
  write_file(env_->root() / "y.tvin", "list");
  const std::string name = single_instance_name();
  const std::string path = shell::single_instance_object_path(name);
  const auto gdbus = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"gdbus",  "call",     "--session",
                                     "--dest", name,       "--object-path",
                                     path,     "--method", "org.SingleInstance.DBus.ExecuteCallback"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child({.argv = argv, .timeout = std::chrono::seconds(20)});
  };
  // The relative name is joined to the folder passed as second argument, not to gdbus's own
  // working folder, so the page gets the path of y.tvin under the test's root.
  const ChildResult called = gdbus({"['tessalytack', 'y.tvin']", env_->root().string()});
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_TRUE(eventually([&] {
    return pending_answered({{"kind", "tvin-path"}, {"path", (env_->root() / "y.tvin").string()}});
  }));

  // Calls of the wrong shape are refused by the bus object; the program goes on.
  EXPECT_NE(gdbus({}).exit_code, 0);
  EXPECT_NE(gdbus({"['tessalytack']"}).exit_code, 0);
  EXPECT_NE(gdbus({"'tessalytack'", "/"}).exit_code, 0);

  // Arguments and a working folder that are no UTF-8 are repaired before they cross the bus.
  const fs::path strange = env_->root() / "\xff\xfe.tvin";
  write_file(strange, "list");
  const ChildResult garbled = second_start({strange.string(), "--flag=\xc3"});
  EXPECT_EQ(garbled.exit_code, 0) << garbled.err;
  EXPECT_EQ(garbled.term_signal, std::nullopt);
  EXPECT_TRUE(name_has_owner(single_instance_name()));
  EXPECT_TRUE(bridge("invoke", "get_library_status").contains("value"));
}

TEST_F(BusSession, CloseWithoutTrayHostAsksThePageOncePerClose) {
  wait_until_ready();
  ASSERT_FALSE(name_has_owner(kWatcherName));
  // The program is shared by the suite, so events are counted from here and not from zero.
  const int before = recorded().at("events").get<int>();
  for (int close = 1; close <= 2; ++close) {
    EXPECT_EQ(bridge("shell", "window.close"), (json{{"value", nullptr}}));
    EXPECT_TRUE(eventually([&] { return recorded().at("events").get<int>() >= before + close; }));
    // Time for a second event, should one come.
    std::this_thread::sleep_for(300ms);
    // Waiting for "at least" and then checking "exactly" catches both a missing and a doubled
    // event: after the second close the count must be before + 2.
    EXPECT_EQ(recorded().at("events").get<int>(), before + close);
    EXPECT_TRUE(visible());
  }
}

TEST_F(BusSession, WithATrayHostACloseHidesAndTheTrayItemIsRegistered) {
  wait_until_ready();
  // The program is already running, so this also shows that it notices a watcher that appears
  // late.
  auto watcher = fake_watcher();
  ASSERT_TRUE(watcher->wait_for(is_registration)) << "the tray item never registered";
  const TrayItem item = tray_item(watcher->calls().front());
  EXPECT_EQ(item_text_property(item, "Title"), "Tessaly Tack \u2014 your link library");

  // New labels reach the tray's menu and title, and read back the same.
  const json labels = {{"open", "Öffnen"}, {"quit", "Beenden"}, {"tooltip", "Tipp"}};
  EXPECT_EQ(bridge("invoke", "set_tray_labels", {{"labels", labels}}), (json{{"value", nullptr}}));
  EXPECT_EQ(bridge("invoke", "get_tray_labels"), (json{{"value", labels}}));
  EXPECT_TRUE(eventually([&] { return item_text_property(item, "Title") == "Tipp"; }));
  std::vector<std::string> shown;
  for (const MenuEntry& entry : menu_entries(item))
    shown.push_back(entry.label);
  EXPECT_EQ(shown, (std::vector<std::string>{"Öffnen", "Beenden"}));

  const int events = recorded().at("events").get<int>();
  EXPECT_EQ(bridge("shell", "window.close"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return !visible(); }));
  // An unchanged count shows that the window was hidden without asking the page.
  EXPECT_EQ(recorded().at("events").get<int>(), events);

  // The tray's first entry brings the window back.
  click_menu_entry(item, menu_entries(item).at(0).id);
  EXPECT_TRUE(eventually(visible));
}

// Has to run after the test without a tray host: hide_to_background changes how the running
// program treats later closes, and that test expects the page to be asked.
TEST_F(BusSession, AfterHideToBackgroundClosesHideWithoutAsking) {
  wait_until_ready();
  EXPECT_EQ(bridge("invoke", "hide_to_background"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return !visible(); }));
  EXPECT_EQ(second_start({}).exit_code, 0);
  ASSERT_TRUE(eventually(visible));

  // The watcher of the test before is gone, so the hiding below comes from the earlier
  // hide_to_background and not from a tray.
  ASSERT_FALSE(name_has_owner(kWatcherName));
  const int events = recorded().at("events").get<int>();
  EXPECT_EQ(bridge("shell", "window.close"), (json{{"value", nullptr}}));
  EXPECT_TRUE(eventually([] { return !visible(); }));
  EXPECT_EQ(recorded().at("events").get<int>(), events);
  EXPECT_EQ(second_start({}).exit_code, 0);
  EXPECT_TRUE(eventually(visible));
}

TEST_F(BusSession, LinksAndFoldersGoToTheDesktopsOpener) {
  wait_until_ready();
  // Blanks at both ends are cut and the one inside becomes %20 before the opener gets the link.
  EXPECT_EQ(bridge("invoke", "open_url_external", {{"url", "  https://example.com/a b\t"}}),
            (json{{"value", nullptr}}));
  EXPECT_EQ(bridge("invoke", "reveal_library_place", {{"place", "data"}}), (json{{"value", nullptr}}));
  const std::vector<std::string> expected = {"https://example.com/a%20b", env_->data_dir().string()};
  EXPECT_TRUE(eventually([&] { return opened_lines() == expected; })) << ::testing::PrintToString(opened_lines());

  const json unsupported = {{"code", "invalid_request"},
                            {"detail", "unsupported_url"},
                            {"message", "Only HTTP and HTTPS links are supported"}};
  const struct {
    const char* url;
    const char* detail;
  } refused[] = {{"ftp://example.com/", "unsupported_url"},
                 {"mailto:someone@example.com", "unsupported_url"},
                 {"https://", "invalid_url"}};
  for (const auto& c : refused)
    EXPECT_EQ(bridge("invoke", "open_url_external", {{"url", c.url}}).at("error").at("detail"), c.detail) << c.url;
  EXPECT_EQ(bridge("invoke", "open_url_external", {{"url", "ftp://example.com/"}}), (json{{"error", unsupported}}));
  // Place names are matched with their case, and a wrong one is answered with a plain text instead
  // of an object with a code.
  EXPECT_EQ(bridge("invoke", "reveal_library_place", {{"place", "Data"}}),
            (json{{"error", "invalid args `place` for command `reveal_library_place`: unknown variant `Data`, "
                            "expected one of `data`, `backups`, `backup`"}}));

  const fs::path backups = env_->data_dir() / "backups";
  // A folder with a backup's name, to show that the name alone does not make it a copy.
  fs::create_directories(backups / "tessalytack.folder.db");
  write_file(backups / "tessalytack.2026-12-01.db", "copy");
  // ../x.db reaches this existing file from the backups folder, so the "gone" answer below comes
  // from refusing the name and not from a missing file.
  write_file(env_->data_dir() / "x.db", "not a copy");
  const json gone = {{"code", "not_found"}, {"detail", "copy_gone"}, {"message", "The copy is gone"}};
  for (const char* name : {"../x.db", "tessalytack.db", "tessalytack.folder.db", "tessalytack.gone.db"})
    EXPECT_EQ(bridge("invoke", "reveal_backup", {{"fileName", name}}), (json{{"error", gone}})) << name;
  EXPECT_EQ(bridge("invoke", "reveal_backup", {{"fileName", "tessalytack.2026-12-01.db"}}), (json{{"value", nullptr}}));
  EXPECT_EQ(bridge("invoke", "reveal_export"),
            (json{{"error",
                   {{"code", "not_found"}, {"detail", "nothing_exported"}, {"message", "Nothing was exported yet"}}}}));

  // One call in total: the refused names above must not have reached the file manager.
  const auto calls = file_manager_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[0].texts(0), std::vector<std::string>{"file://" + (backups / "tessalytack.2026-12-01.db").string()});
  // The same two lines as before: neither the refused links nor the reveal of the backup went
  // through xdg-open.
  EXPECT_EQ(opened_lines(), expected);
}

// Last: it ends the program.
TEST_F(BusSession, WithCloseToTrayOffACloseEndsTheProgram) {
  wait_until_ready();
  EXPECT_EQ(bridge("invoke", "set_close_to_tray", {{"enabled", false}}), (json{{"value", nullptr}}));
  // The program may end before the driver hears back from the page; that is the point.
  try {
    (void)bridge("shell", "window.close");
  } catch (const std::exception&) {
  }
  // The bus drops a name when its owner's connection ends, so this sees the end from outside,
  // without the driver.
  EXPECT_TRUE(eventually([] { return !name_has_owner(single_instance_name()); }));
}

TEST(Tray, QuitFromTheTrayMenuEndsTheProgramWithStatusZero) {
  ScopedXdgEnv env;
  auto watcher = fake_watcher();
  // Started with the session: no window is shown, the tray is still there.
  ChildProcess program({tessalytack_path().string(), "--autostart"});
  ASSERT_TRUE(watcher->wait_for(is_registration)) << "the tray item never registered";
  const TrayItem item = tray_item(watcher->calls().front());
  // -1 marks that no entry was labelled "Quit"; the labels are the defaults here, as none were set
  // in this fresh environment.
  int quit = -1;
  for (const MenuEntry& entry : menu_entries(item))
    if (entry.label == "Quit")
      quit = entry.id;
  ASSERT_NE(quit, -1);
  click_menu_entry(item, quit);
  EXPECT_EQ(program.wait(20s), 0);
}

} // namespace
} // namespace tessalytack::testing
