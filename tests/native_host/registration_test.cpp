// The native-messaging manifests: the package step against golden files, the per-user
// registration and its removal under a temporary home, the check of system manifests on roots
// made here, the companions of an AppImage run, and when the automatic step applies.
#include "native_host/modes.hpp"
#include "native_host/registration.hpp"

#include "support/captured_diag.hpp"
#include "support/child_process.hpp"
#include "support/file_modes.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace tessalytack::native_host {
namespace {

namespace fs = std::filesystem;
using records::RegistrationProblem;
using testing::read_file;
using testing::write_file;

// Two Chromium identifiers, so that a manifest which admits just one of them can be told from a
// complete one.
const ExtensionIds kIds{.chromium = {"abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"},
                        .firefox = "tack@example.test"};

// The mode is set after the write and replaces the old one whatever the umask is, so a second call
// also makes a file runnable again after a test has set it to 0644.
void make_runnable(const fs::path& path, std::string_view bytes = "#!/bin/sh\n") {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  fs::permissions(path, fs::perms(0755));
}

// Uses lstat, so for a symbolic link this is the time of the link itself and not of its target.
// The AppImage test relies on that to see whether the link was made anew.
struct timespec modified(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// Sets a file's time an hour back, so that a rewrite would show.
void age(const fs::path& path) {
  // The two entries are the access and the modification time. Both become the fixed second
  // 1'000'000'000, which the tests later compare with modified(); AT_SYMLINK_NOFOLLOW makes this
  // work on a link as well.
  const struct timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives each test a temporary folder and a Places that points every location into it, so
// registering never reaches the real home. Tests change places_ to build other situations, such as
// a missing home or an AppImage run, and then go through run() or call the registration functions
// directly with the same places_.
class Registration : public ::testing::Test {
protected:
  Registration() {
    fs::create_directories(dir_ / "app");
    places_ = {.program_folder = dir_ / "app",
               .home = dir_ / "home",
               .config_home = dir_ / "config",
               .data_home = dir_ / "data",
               .appimage = std::nullopt,
               .extensions = kIds};
  }

  // The order matters to the callers: indexes 0 to 2 are the Chromium-style manifests below the
  // configuration folder, index 3 is the Firefox one below the home folder.
  std::vector<fs::path> user_manifests() const {
    return {dir_ / "config/google-chrome/NativeMessagingHosts/app.tessaly.tack.json",
            dir_ / "config/microsoft-edge/NativeMessagingHosts/app.tessaly.tack.json",
            dir_ / "config/chromium/NativeMessagingHosts/app.tessaly.tack.json",
            dir_ / "home/.mozilla/native-messaging-hosts/app.tessaly.tack.json"};
  }

  // Runs a mode as the command line would, with the output caught in a string. The text is handed
  // over whatever the status is, so a failing run can be checked for having printed nothing.
  int run(RegistrationMode mode, std::vector<std::string> rest, std::string* printed = nullptr) {
    std::ostringstream out;
    const int status = run_registration_mode(mode, rest, places_, out);
    if (printed)
      *printed = out.str();
    return status;
  }

  testing::TempDir dir_;
  Places places_;
};

TEST_F(Registration, PackagedManifestsEqualTheGoldenFilesAndBadArgumentsGetTheUsageLine) {
  const std::string chromium = read_file(testing::fixtures_dir() / "native-host/chromium.json");
  const std::string firefox = read_file(testing::fixtures_dir() / "native-host/firefox.json");
  // The folders stand in the order in which the step prints them. The rpm row has one more than
  // the others, the Mozilla folder under usr/lib64.
  const struct {
    std::string kind;
    std::vector<std::string> folders;
  } cases[] = {
      {"deb",
       {"etc/opt/chrome/native-messaging-hosts", "etc/opt/edge/native-messaging-hosts",
        "etc/chromium/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts"}},
      {"arch",
       {"etc/opt/chrome/native-messaging-hosts", "etc/opt/edge/native-messaging-hosts",
        "etc/chromium/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts"}},
      {"rpm",
       {"etc/opt/chrome/native-messaging-hosts", "etc/opt/edge/native-messaging-hosts",
        "etc/chromium/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts",
        "usr/lib64/mozilla/native-messaging-hosts"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.kind);
    const fs::path root = dir_ / each.kind;
    std::string printed;
    // The third argument is surplus: the step takes the kind and the root and still succeeds.
    ASSERT_EQ(run(RegistrationMode::package_manifests, {each.kind, root.string(), "ignored"}, &printed), 0);
    std::string expected;
    for (const std::string& folder : each.folders) {
      const fs::path manifest = root / folder / "app.tessaly.tack.json";
      // One full path per line, root included, in the order of the folders; the whole output is
      // compared, so a changed order fails too.
      expected += manifest.string() + "\n";
      // Folders with "mozilla" in their path get the Firefox text, the others the Chromium one.
      EXPECT_EQ(read_file(manifest), folder.find("mozilla") != std::string::npos ? firefox : chromium) << folder;
    }
    EXPECT_EQ(printed, expected);
    // No temporary file is left beside a manifest.
    EXPECT_EQ(testing::names_in(root / each.folders.front()), std::vector<std::string>{"app.tessaly.tack.json"});
  }

  const std::string usage = "usage: tessalytack --package-manifests <deb|rpm|arch> <root>";
  // In turn: no arguments, a kind without a root, an unknown kind, and a known kind in capitals,
  // since kinds are matched by exact case.
  for (const std::vector<std::string>& rest :
       {std::vector<std::string>{}, {"deb"}, {"zip", (dir_ / "zip").string()}, {"DEB", (dir_ / "x").string()}}) {
    // Made anew in each round, so lines() holds the messages of this run alone. The usage line is
    // expected among the diagnostics, while the normal output stays empty.
    const testing::CapturedDiag diag;
    std::string printed;
    EXPECT_EQ(run(RegistrationMode::package_manifests, rest, &printed), 1);
    EXPECT_EQ(diag.lines(), std::vector<std::string>{usage});
    EXPECT_EQ(printed, "");
  }
  // The kind is judged before anything is created, so the root given with "zip" must not appear.
  EXPECT_FALSE(fs::exists(dir_ / "zip"));
}

TEST_F(Registration, RegisteringWritesFourManifestsOnceAndUnregisteringRemovesOnlyOurs) {
  // No host beside the program: nothing is written.
  EXPECT_EQ(run(RegistrationMode::register_host, {}), 1);
  // The mode reports no more than status 1, so the function behind it is called directly to see
  // the reason.
  EXPECT_EQ(register_native_host(places_).error().kind, RegistrationProblem::host_missing);
  // Not even the parent folders may be left behind: the host is looked for before any folder is
  // made.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
  EXPECT_FALSE(fs::exists(dir_ / "home"));

  const fs::path host = dir_ / "app/tessalytack-host";
  make_runnable(host);
  ASSERT_EQ(run(RegistrationMode::register_host, {}), 0);
  const std::vector<fs::path> manifests = user_manifests();
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    SCOPED_TRACE(manifests[i].string());
    // The text depends on the full path of the host beside the program as well as on the
    // identifiers, so a manifest that names the wrong host would differ here.
    EXPECT_EQ(read_file(manifests[i]),
              native_host_manifest(i < 3 ? ManifestKind::chromium : ManifestKind::firefox, host.string(), kIds));
    EXPECT_EQ(testing::names_in(manifests[i].parent_path()), std::vector<std::string>{"app.tessaly.tack.json"});
    // Gives the file an old time for the second run below: a rewrite with the very same bytes
    // would go unnoticed by content but would bring a current time.
    age(manifests[i]);
  }
  // A second run leaves every file as it is.
  ASSERT_EQ(run(RegistrationMode::register_host, {}), 0);
  for (const fs::path& manifest : manifests)
    EXPECT_EQ(modified(manifest).tv_sec, 1'000'000'000) << manifest;

  // A manifest that names another host stays.
  const std::string elsewhere = native_host_manifest(ManifestKind::firefox, "/opt/other/tessalytack-host", kIds);
  // Takes the place of our own Firefox manifest at the same path, with the same name and
  // identifiers. Only the host path differs, so that path must be what decides whether a manifest
  // is ours.
  write_file(manifests[3], elsewhere);
  // Leaving a foreign manifest in place is no failure: the status is still 0.
  ASSERT_EQ(run(RegistrationMode::unregister_host, {}), 0);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(manifests[i])) << manifests[i];
  EXPECT_EQ(read_file(manifests[3]), elsewhere);

  // A host that cannot be run is missing too.
  fs::permissions(host, fs::perms(0644));
  // The file still exists here and has merely lost its execute bits; the error text is the path of
  // the host.
  EXPECT_EQ(register_native_host(places_).error().text, host.string());
  places_.home.reset();
  // The host is made runnable again so that the missing home folder is the one reason left for a
  // failure.
  make_runnable(host);
  EXPECT_EQ(register_native_host(places_).error().text, "cannot find the home folder");
}

TEST_F(Registration, TheSystemCheckNamesTheFirstManifestThatFails) {
  const fs::path root = dir_ / "root";
  ASSERT_TRUE(package_native_host_manifests("deb", root, kIds));
  // The packaged manifests name the host as /usr/bin/tessalytack-host, as it will be once
  // installed. The check looks for that path below the root, so the file has to be made there.
  make_runnable(root / "usr/bin/tessalytack-host");
  ASSERT_TRUE(check_system_manifests(root, kIds));

  // Chrome's manifest is spoiled in the cases below while the other manifests stay good, so each
  // error must be about this file.
  const fs::path chrome = root / "etc/opt/chrome/native-messaging-hosts/app.tessaly.tack.json";
  const std::string chrome_text = read_file(chrome);
  // Complete except for the second of the two origins that kIds asks for, so the refusal can only
  // come from the missing one.
  const std::string one_origin = R"({"allowed_origins": ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"],
    "name": "app.tessaly.tack", "path": "/usr/bin/tessalytack-host", "type": "stdio"})";
  // The expected texts give the path as seen on the installed system, without the temporary root
  // in front. The last case has both origins and the right name, so only the relative host path
  // can be refused.
  const struct {
    std::string name;
    std::string manifest;
    std::string text;
  } cases[] = {
      {"one origin", one_origin,
       "/etc/opt/chrome/native-messaging-hosts/app.tessaly.tack.json: does not let the extension in"},
      {"not JSON", "{", "/etc/opt/chrome/native-messaging-hosts/app.tessaly.tack.json: not a manifest"},
      {"another host", R"({"name": "org.other", "type": "stdio"})",
       "/etc/opt/chrome/native-messaging-hosts/app.tessaly.tack.json: names another host"},
      {"relative path",
       R"({"allowed_origins": ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"],
         "name": "app.tessaly.tack", "path": "bin/host", "type": "stdio"})",
       "/etc/opt/chrome/native-messaging-hosts/app.tessaly.tack.json: has no absolute host path"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    write_file(chrome, each.manifest);
    const Outcome checked = check_system_manifests(root, kIds);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, RegistrationProblem::registration);
    EXPECT_EQ(checked.error().text, each.text);
  }
  // Puts the good text back; otherwise Chrome's manifest would be reported again and hide the Edge
  // one removed next.
  write_file(chrome, chrome_text);

  fs::remove(root / "etc/opt/edge/native-messaging-hosts/app.tessaly.tack.json");
  Outcome checked = check_system_manifests(root, kIds);
  ASSERT_FALSE(checked);
  // A manifest that cannot be read is reported with the system's own message and error number,
  // here 2 for a file that does not exist.
  EXPECT_EQ(checked.error().text, "/etc/opt/edge/native-messaging-hosts/app.tessaly.tack.json: No such file or "
                                  "directory (os error 2)");
  // Packaging into the same root again brings back the removed manifest and leaves the root good
  // for the next step.
  ASSERT_TRUE(package_native_host_manifests("deb", root, kIds));

  // All manifests are in order now, so the problem changes its kind: host_missing with the host's
  // path instead of registration with a manifest's.
  fs::permissions(root / "usr/bin/tessalytack-host", fs::perms(0644));
  checked = check_system_manifests(root, kIds);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, RegistrationProblem::host_missing);
  EXPECT_EQ(checked.error().text, "/usr/bin/tessalytack-host");
  make_runnable(root / "usr/bin/tessalytack-host");

  // A 64-bit Firefox in the root needs its own manifest too.
  fs::create_directories(root / "usr/lib64/firefox");
  checked = check_system_manifests(root, kIds);
  ASSERT_FALSE(checked);
  // Just the start is compared: what matters is that the folder usr/lib64/firefox alone makes the
  // check ask for this manifest.
  EXPECT_TRUE(checked.error().text.starts_with("/usr/lib64/mozilla/native-messaging-hosts/app.tessaly.tack.json: "))
      << checked.error().text;
  // The rpm kind writes the usr/lib64 manifest that deb leaves out, so the same root passes
  // afterwards.
  ASSERT_TRUE(package_native_host_manifests("rpm", root, kIds));
  EXPECT_TRUE(check_system_manifests(root, kIds));
}

TEST_F(Registration, AnAppImageRunRegistersCopiesOfItsCompanionsBesideALinkToTheImage) {
  // Fixes the umask so that the 0755 expected of the copies does not depend on the shell that
  // started the tests.
  const testing::ScopedUmask umask(022);
  const fs::path image = dir_ / "Tessaly_Tack.AppImage";
  make_runnable(image, "image");
  make_runnable(dir_ / "app/tessalytack-host", "host bytes");
  make_runnable(dir_ / "app/tessalytack-mcp", "mcp bytes");
  // Setting this is what turns the same register mode into an AppImage run, with copies in the
  // data folder instead of a manifest that names the host in the program folder.
  places_.appimage = image;
  const fs::path companions = dir_ / "data/Tessaly/Tack/host";
  // A link of an earlier image and a half-made link of an interrupted run are replaced.
  fs::create_directories(companions);
  // Neither target is ever created, so both links dangle. A test for existence that follows links
  // would call them absent, yet making a new link on the same name would fail.
  fs::create_symlink(dir_ / "Old.AppImage", companions / "tessalytack");
  fs::create_symlink(dir_ / "Older.AppImage", companions / ".tessalytack.partial");

  ASSERT_EQ(run(RegistrationMode::register_host, {}), 0);
  EXPECT_EQ(read_file(companions / "tessalytack-host"), "host bytes");
  EXPECT_EQ(read_file(companions / "tessalytack-mcp"), "mcp bytes");
  EXPECT_EQ(testing::mode_bits(companions / "tessalytack-host"), 0755U);
  EXPECT_EQ(testing::mode_bits(companions / "tessalytack-mcp"), 0755U);
  EXPECT_EQ(fs::read_symlink(companions / "tessalytack"), image);
  // The full list shows that the half-made link is gone as well and that no temporary name is
  // left.
  EXPECT_EQ(testing::names_in(companions),
            (std::vector<std::string>{"tessalytack", "tessalytack-host", "tessalytack-mcp"}));
  // The manifest has to name the copy: an AppImage's own files are mounted only while it runs, and
  // the browser starts the host at other times.
  EXPECT_EQ(read_file(user_manifests()[0]),
            native_host_manifest(ManifestKind::chromium, (companions / "tessalytack-host").string(), kIds));
  EXPECT_EQ(mcp_companion_path(places_), companions / "tessalytack-mcp");

  // Unchanged copies and an equal link are not made again.
  age(companions / "tessalytack-host");
  age(companions / "tessalytack-mcp");
  age(companions / "tessalytack");
  ASSERT_TRUE(refresh_registration(places_, false, dir_ / "no-root"));
  for (const char* name : {"tessalytack-host", "tessalytack-mcp", "tessalytack"})
    EXPECT_EQ(modified(companions / name).tv_sec, 1'000'000'000) << name;

  // A new host is copied over the old one.
  make_runnable(dir_ / "app/tessalytack-host", "newer host");
  ASSERT_TRUE(register_native_host_from_appimage(places_, image));
  EXPECT_EQ(read_file(companions / "tessalytack-host"), "newer host");

  // Unregistering an AppImage run removes the manifests naming the copied host, not the copies.
  ASSERT_EQ(run(RegistrationMode::unregister_host, {}), 0);
  for (const fs::path& manifest : user_manifests())
    EXPECT_FALSE(fs::exists(manifest)) << manifest;
  // The companions stay usable after unregistering; the manifests alone are removed.
  EXPECT_TRUE(fs::exists(companions / "tessalytack-host"));

  fs::remove(dir_ / "app/tessalytack-host");
  const Outcome missing = register_native_host_from_appimage(places_, image);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RegistrationProblem::host_missing);
  // Names the source in the program folder. The copy from the earlier run still exists but does
  // not make up for the missing source.
  EXPECT_EQ(missing.error().text, (dir_ / "app/tessalytack-host").string());
}

#ifdef TT_PROGRAM_FILE
// The program's own start: the modes end it before anything else is built, also with no display.
TEST_F(Registration, TheProgramRunsTheModesItself) {
  const fs::path program = TT_PROGRAM_FILE;
  // HOME and XDG_CONFIG_HOME lead the child into this test's folder, to the very paths that
  // user_manifests() lists.
  const std::map<std::string, std::optional<std::string>> env{{"HOME", (dir_ / "home").string()},
                                                              {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                              {"APPIMAGE", std::nullopt},
                                                              {"DISPLAY", std::nullopt},
                                                              {"WAYLAND_DISPLAY", std::nullopt}};
  testing::ChildResult packaged = testing::run_child(
      {.argv = {program.string(), "--package-manifests", "rpm", (dir_ / "staging").string()}, .env = env});
  EXPECT_EQ(packaged.exit_code, 0) << packaged.err;
  // One line for each manifest, and the rpm kind has five.
  EXPECT_EQ(std::ranges::count(packaged.out, '\n'), 5) << packaged.out;
  packaged = testing::run_child({.argv = {program.string(), "--package-manifests", "zip"}, .env = env});
  EXPECT_EQ(packaged.exit_code, 1);
  EXPECT_EQ(packaged.err, "usage: tessalytack --package-manifests <deb|rpm|arch> <root>\n");

  const testing::ChildResult registered =
      testing::run_child({.argv = {program.string(), "--register-host"}, .env = env});
  EXPECT_EQ(registered.exit_code, 0) << registered.err;
  // The child takes the host beside its own program file and its own identifiers, so the expected
  // text is built from these and not from places_ and kIds. A runnable tessalytack-host must
  // therefore lie next to the program.
  const std::string host = (program.parent_path() / "tessalytack-host").string();
  EXPECT_EQ(read_file(user_manifests()[3]), native_host_manifest(ManifestKind::firefox, host, extension_ids()));
  const testing::ChildResult removed =
      testing::run_child({.argv = {program.string(), "--unregister-host"}, .env = env});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  for (const fs::path& manifest : user_manifests())
    EXPECT_FALSE(fs::exists(manifest)) << manifest;
}
#endif

// With no data folder set the step applies even when the request is "0". With one set, exactly "1"
// is needed: "yes", an empty text and " 1" with its leading blank do not count.
TEST(AutoRegistration, AppliesUnlessADataFolderIsSetWithoutTheRequest) {
  // A lone 0xff byte is not valid UTF-8. As a data folder it counts as not set, so the step
  // applies.
  const std::string not_utf8 = "\xff";
  const struct {
    std::optional<std::string_view> register_host, data_dir;
    bool applies;
  } cases[] = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, "/tmp/data", false}, {"1", "/tmp/data", true},
      {"0", "/tmp/data", false},          {"yes", "/tmp/data", false},        {" 1", "/tmp/data", false},
      {"", "/tmp/data", false},           {"0", std::nullopt, true},          {std::nullopt, not_utf8, true},
  };
  for (const auto& each : cases)
    EXPECT_EQ(auto_registration_applies(each.register_host, each.data_dir), each.applies)
        << each.register_host.value_or("(unset)") << " / " << each.data_dir.value_or("(unset)");
}

TEST(ExtensionIds, TheEnvironmentReplacesTheBuildsOnlyWithRealIdentifiers) {
  testing::ScopedEnv env;
  // Both variables are cleared first, so that built holds the program's own identifiers and not
  // those of the environment the tests were started in.
  env.unset("TESSALYTACK_CHROMIUM_EXTENSIONS");
  env.unset("TESSALYTACK_FIREFOX_EXTENSION");
  const ExtensionIds built = extension_ids();
  for (const std::string& id : built.chromium)
    EXPECT_EQ(id.size(), 32U) << id;
  EXPECT_FALSE(built.firefox.empty());

  // The list is separated by commas and keeps its order. The variables are read at each call, so
  // the new values show at once.
  env.set("TESSALYTACK_CHROMIUM_EXTENSIONS", std::string(kIds.chromium[0]) + "," + kIds.chromium[1]);
  env.set("TESSALYTACK_FIREFOX_EXTENSION", kIds.firefox);
  EXPECT_EQ(extension_ids().chromium, kIds.chromium);
  EXPECT_EQ(extension_ids().firefox, kIds.firefox);
  // One bad entry discards the whole list: the first identifier is good, yet the result is the
  // built-in list and not that one entry.
  env.set("TESSALYTACK_CHROMIUM_EXTENSIONS", std::string(kIds.chromium[0]) + ",short");
  EXPECT_EQ(extension_ids().chromium, built.chromium);
}

} // namespace
} // namespace tessalytack::native_host
