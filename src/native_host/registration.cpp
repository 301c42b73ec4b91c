/*
 * Builds native-messaging manifests and puts them where browsers look for them, or checks the ones
 * already in the system folders. The per-user functions work from a Places value that
 * places_of_this_run fills from the process and its environment. Registration settles on a host
 * path, either beside the program or among copies made for an AppImage, and hands it to
 * write_user_manifests; unregister_native_host derives the same path again to recognise its own
 * manifests. Packaging and checking take a root folder instead. A reported failure ends the
 * operation at once and leaves earlier writes in place.
 */
#include "native_host/registration.hpp"

#include "base/files.hpp"
#include "shell/package_kind.hpp"
#include "url/percent_encode.hpp"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ranges>

namespace tessalytack::native_host {
namespace {

namespace fs = std::filesystem;
using records::RegistrationProblem;

struct ManifestFolder {
  std::string_view folder;
  ManifestKind kind;
};

// Per-user folders, under the XDG configuration folder except Firefox's under the home.
constexpr std::array<ManifestFolder, 3> kChromiumUserFolders{{
    {"google-chrome/NativeMessagingHosts", ManifestKind::chromium},
    {"microsoft-edge/NativeMessagingHosts", ManifestKind::chromium},
    {"chromium/NativeMessagingHosts", ManifestKind::chromium},
}};
constexpr ManifestFolder kFirefoxUserFolder{".mozilla/native-messaging-hosts", ManifestKind::firefox};

// System folders below a root; the last one only for rpm, or where the root has a 64-bit Firefox.
constexpr std::array<ManifestFolder, 4> kSystemFolders{{
    {"etc/opt/chrome/native-messaging-hosts", ManifestKind::chromium},
    {"etc/opt/edge/native-messaging-hosts", ManifestKind::chromium},
    {"etc/chromium/native-messaging-hosts", ManifestKind::chromium},
    {"usr/lib/mozilla/native-messaging-hosts", ManifestKind::firefox},
}};
constexpr ManifestFolder kLib64FirefoxFolder{"usr/lib64/mozilla/native-messaging-hosts", ManifestKind::firefox};

std::unexpected<browsers::ChannelProblem> problem(RegistrationProblem kind, std::string text) {
  return std::unexpected(browsers::ChannelProblem{.kind = kind, .text = std::move(text)});
}
std::unexpected<browsers::ChannelProblem> registration_problem(std::string text) {
  return problem(RegistrationProblem::registration, std::move(text));
}
std::unexpected<browsers::ChannelProblem> host_missing(const fs::path& host) {
  return problem(RegistrationProblem::host_missing, host.string());
}

// Chromium matches whole origins in allowed_origins, and the closing slash belongs to the form it
// expects.
std::string chromium_origin(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

bool is_chromium_extension_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

// A regular file (links followed) that someone may run.
bool is_runnable_file(const fs::path& path) {
  struct stat status {};
  // One execute bit of owner, group or others is enough: mode 0744 passes and 0644 fails. Whether
  // this very user may run the file is not asked.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

// A relative value counts as unset, and so does an empty one, because an empty path is not
// absolute. With XDG_CONFIG_HOME as "conf" and the home /home/u, the result is /home/u/.config.
std::optional<fs::path> folder_from_environment(const char* variable, const std::optional<fs::path>& home,
                                                const char* below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && fs::path(value).is_absolute())
    return fs::path(value);
  if (!home)
    return std::nullopt;
  return *home / below_home;
}

// HOME wins when it is set and not empty; otherwise the password entry of the effective user is
// asked.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means there is no such user, so both are tested. The
  // entry's strings lie in `buffer`, and the returned path copies the text before the buffer goes.
  // An entry too long for the buffer ends as no home.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// Registration, removal and mcp_companion_path all take the folder from here and so agree on it.
// After a change of this path, unregister_native_host would no longer recognise manifests written
// with the old one.
fs::path companion_folder(const fs::path& data_home) { return data_home / "Tessaly" / "Tack" / "host"; }

// Every per-user manifest, in the order they are written.
std::vector<std::pair<fs::path, ManifestKind>> user_manifests(const fs::path& home, const fs::path& config_home) {
  // Writing and removing both walk this list, so a folder added here is covered by both.
  std::vector<std::pair<fs::path, ManifestKind>> manifests;
  for (const ManifestFolder& each : kChromiumUserFolders)
    manifests.emplace_back(config_home / each.folder / kManifestFileName, each.kind);
  manifests.emplace_back(home / kFirefoxUserFolder.folder / kManifestFileName, kFirefoxUserFolder.kind);
  return manifests;
}

// The caller must have checked that `home` and `config_home` are set, since they are dereferenced
// here without a test.
Outcome write_user_manifests(const Places& places, const fs::path& host) {
  const std::string host_text = host.string();
  // JSON text is UTF-8, and native_host_manifest replaces bytes that are not. Without this check
  // the manifest would name a path that differs from the host's.
  if (!url::is_valid_utf8(host_text))
    return registration_problem("the host's path is not UTF-8");
  for (const auto& [manifest, kind] : user_manifests(*places.home, *places.config_home)) {
    const std::string text = native_host_manifest(kind, host_text, places.extensions);
    auto existing = files::read_if_exists(manifest);
    // An existing manifest that cannot be read stops the registration instead of being
    // overwritten.
    if (!existing)
      return registration_problem(existing.error().diagnostic());
    if (*existing == text)
      continue;
    // Through a temporary file and a rename: a browser starting now never reads half a manifest.
    if (auto written = files::replace(manifest, text, {.folders = files::MissingFolders::create}); !written)
      return registration_problem(written.error().diagnostic());
  }
  return {};
}

// Copies a companion beside the program into the companion folder, unless an equal copy is there.
std::expected<void, std::string> copy_companion(const fs::path& source, const fs::path& folder, std::string_view name) {
  auto bytes = files::read(source);
  if (!bytes)
    return std::unexpected(bytes.error().diagnostic());
  const fs::path target = folder / name;
  auto existing = files::read_if_exists(target);
  // A failed read of the old copy is no error here, unlike in write_user_manifests; it only leads
  // to the copy being written again.
  if (existing && *existing == *bytes)
    return {};
  // The mode makes the copy runnable whatever the source's bits are. The temporary name lies in
  // the same folder, as a rename cannot cross file systems, and replacing the name avoids opening
  // a host that is running, which Linux refuses to open for writing.
  if (auto written =
          files::replace(target, *bytes, {.mode = 0755, .temporary = folder / ("." + std::string(name) + ".partial")});
      !written)
    return std::unexpected(written.error().diagnostic());
  return {};
}

// The link "tessalytack" to the AppImage, which the host starts as the desktop program.
std::expected<void, std::string> link_program(const fs::path& folder, const fs::path& appimage) {
  const fs::path link = folder / kProgramFileName;
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose AppImage has been moved away is still
  // seen as a link, and its stored target is compared.
  if (fs::is_symlink(fs::symlink_status(link, error))) {
    const fs::path target = fs::read_symlink(link, error);
    if (!error && target == appimage)
      return {};
  }
  const fs::path partial = folder / ("." + std::string(kProgramFileName) + ".partial");
  // symlink fails when the name is taken, so a partial link left by an interrupted run has to go
  // first. The error is not looked at, because symlink reports a name that is still there.
  fs::remove(partial, error);
  if (::symlink(appimage.c_str(), partial.c_str()) != 0)
    return std::unexpected(IoError::at(partial).diagnostic());
  // The rename swaps the new link over the old one in a single step, so a host starting meanwhile
  // finds one or the other.
  if (::rename(partial.c_str(), link.c_str()) != 0)
    return std::unexpected(IoError::at(link).diagnostic());
  if (auto synced = files::sync_folder(folder); !synced)
    return std::unexpected(synced.error().diagnostic());
  return {};
}

// Gives the path of the copied host, which is the one the manifests must name. The host is
// required, while the MCP companion is copied only when the program's folder has one.
std::expected<fs::path, std::string> copy_companions(const fs::path& program_folder, const fs::path& appimage,
                                                     const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // A folder that already exists leaves `error` clear, so repeated registrations pass.
  if (error)
    return std::unexpected(IoError{error, folder}.diagnostic());
  if (auto copied = copy_companion(program_folder / kHostFileName, folder, kHostFileName); !copied)
    return std::unexpected(copied.error());
  if (fs::exists(program_folder / kMcpFileName, error))
    if (auto copied = copy_companion(program_folder / kMcpFileName, folder, kMcpFileName); !copied)
      return std::unexpected(copied.error());
  if (auto linked = link_program(folder, appimage); !linked)
    return std::unexpected(linked.error());
  return folder / kHostFileName;
}

bool is_text_in(const nlohmann::json& document, std::string_view key, std::string_view wanted) {
  const auto found = document.find(key);
  // The type is tested before get_ref, which throws when the value is not a string.
  return found != document.end() && found->is_string() && found->get_ref<const std::string&>() == wanted;
}

bool array_holds(const nlohmann::json& document, std::string_view key, std::string_view wanted) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_array())
    return false;
  return std::ranges::any_of(*found, [wanted](const nlohmann::json& each) {
    return each.is_string() && each.get_ref<const std::string&>() == wanted;
  });
}

// One system manifest under the root, named as the browser sees it.
Outcome check_system_manifest(const fs::path& root, const ManifestFolder& place, const ExtensionIds& extensions) {
  const std::string display = "/" + std::string(place.folder) + "/" + std::string(kManifestFileName);
  const auto failed = [&display](std::string_view reason) {
    return registration_problem(display + ": " + std::string(reason));
  };
  auto text = files::read(root / place.folder / kManifestFileName);
  if (!text)
    return failed(text.error().describe());
  // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
  // next test catches together with JSON that is not an object.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    return failed("not a manifest");
  if (!is_text_in(document, "name", kApplicationId) || !is_text_in(document, "type", "stdio"))
    return failed("names another host");
  // A Chromium manifest has to list both identifiers, so one with only the first fails. Entries
  // for further extensions do no harm in either kind.
  const bool lets_in = place.kind == ManifestKind::firefox
                           ? array_holds(document, "allowed_extensions", extensions.firefox)
                           : std::ranges::all_of(extensions.chromium, [&document](const std::string& id) {
                               return array_holds(document, "allowed_origins", chromium_origin(id));
                             });
  if (!lets_in)
    return failed("does not let the extension in");
  const auto path = document.find("path");
  if (path == document.end() || !path->is_string() || !path->get_ref<const std::string&>().starts_with('/'))
    return failed("has no absolute host path");
  const std::string& host = path->get_ref<const std::string&>();
  // Joining an absolute path to `root` would drop the root, so the leading slashes are cut: with
  // the root /srv/stage, the host /usr/bin/tessalytack-host is looked for at
  // /srv/stage/usr/bin/tessalytack-host. For a path of slashes alone the search gives npos, and
  // std::min turns that into the size, so substr returns an empty view instead of throwing. That
  // leaves the root folder itself, which is no regular file.
  const std::string_view below_root = std::string_view(host).substr(std::min(host.find_first_not_of('/'), host.size()));
  if (!is_runnable_file(root / below_root))
    return problem(RegistrationProblem::host_missing, host);
  return {};
}

// Keeps unset (none) apart from set but empty (an empty string), and copies the text, since
// getenv's pointer may not outlive a change to the environment.
std::optional<std::string> environment_text(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

ExtensionIds extension_ids() {
  ExtensionIds ids{.chromium = {TT_CHROMIUM_EXTENSION_1, TT_CHROMIUM_EXTENSION_2}, .firefox = TT_FIREFOX_EXTENSION};
  if (const auto replaced = environment_text("TESSALYTACK_CHROMIUM_EXTENSIONS")) {
    // Two identifiers, separated by a comma.
    const auto comma = replaced->find(',');
    if (comma != std::string::npos) {
      const std::string first = replaced->substr(0, comma);
      // Everything after the first comma is taken, so a third identifier or a space makes the
      // second one fail its check. Both must pass, or the build's pair stays as it was.
      const std::string second = replaced->substr(comma + 1);
      if (is_chromium_extension_id(first) && is_chromium_extension_id(second))
        ids.chromium = {first, second};
    }
  }
  // Only emptiness and encoding are checked here; the text has no fixed shape to test as the
  // Chromium identifiers have.
  if (const auto replaced = environment_text("TESSALYTACK_FIREFOX_EXTENSION");
      replaced && !replaced->empty() && url::is_valid_utf8(*replaced))
    ids.firefox = *replaced;
  return ids;
}

Places places_of_this_run() {
  Places places;
  std::error_code error;
  // The kernel's link gives the real executable however the program was started, so the companions
  // are looked for beside it and not beside a link to it.
  if (const fs::path program = fs::read_symlink("/proc/self/exe", error); !error && program.has_parent_path())
    places.program_folder = program.parent_path();
  // Must be set before the next two, which fall back to folders below it.
  places.home = home_folder();
  places.config_home = folder_from_environment("XDG_CONFIG_HOME", places.home, ".config");
  places.data_home = folder_from_environment("XDG_DATA_HOME", places.home, ".local/share");
  places.appimage = shell::running_appimage();
  places.extensions = extension_ids();
  return places;
}

// The text is put together by hand so that equal input gives equal bytes. write_user_manifests
// compares whole texts, so a change in spacing or key order here rewrites the manifests at the
// next registration.
std::string native_host_manifest(ManifestKind kind, std::string_view host_path, const ExtensionIds& extensions) {
  const auto quoted = [](std::string_view text) {
    // Adds the quotes and the escapes, so a quotation mark in a path cannot end the string early.
    // Invalid UTF-8 becomes the replacement character where dump would otherwise throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string text = "{\n";
  if (kind == ManifestKind::chromium)
    text += "  \"allowed_origins\": [\n    " + quoted(chromium_origin(extensions.chromium[0])) + ",\n    " +
            quoted(chromium_origin(extensions.chromium[1])) + "\n  ],\n";
  else
    text += "  \"allowed_extensions\": [\n    " + quoted(extensions.firefox) + "\n  ],\n";
  text += "  \"description\": \"Tessaly Tack\",\n";
  text += "  \"name\": " + quoted(kApplicationId) + ",\n";
  text += "  \"path\": " + quoted(host_path) + ",\n";
  text += "  \"type\": \"stdio\"\n}\n";
  return text;
}

Outcome register_native_host(const Places& places) {
  if (!places.program_folder)
    return registration_problem("cannot find the app's folder");
  const fs::path host = *places.program_folder / kHostFileName;
  // Tested before the first write, so no browser is pointed at a host that cannot start.
  if (!is_runnable_file(host))
    return host_missing(host);
  if (!places.home || !places.config_home)
    return registration_problem("cannot find the home folder");
  return write_user_manifests(places, host);
}

Outcome register_native_host_from_appimage(const Places& places, const fs::path& appimage) {
  if (!places.program_folder)
    return registration_problem("cannot find the app's folder");
  const fs::path source = *places.program_folder / kHostFileName;
  std::error_code error;
  // Existence is enough here, because copy_companion gives the copy its own execute bits.
  if (!fs::exists(source, error))
    return host_missing(source);
  if (!places.data_home)
    return registration_problem("cannot find the data folder");
  // The copies come before the manifests, which then name a file that is already in place.
  auto host = copy_companions(*places.program_folder, appimage, companion_folder(*places.data_home));
  if (!host)
    return registration_problem(host.error());
  if (!places.home || !places.config_home)
    return registration_problem("cannot find the home folder");
  return write_user_manifests(places, *host);
}

// Works out the host path as the matching registration would, but does not ask whether the file is
// there, so manifests can be removed after the host has gone.
Outcome unregister_native_host(const Places& places) {
  fs::path host;
  if (places.appimage) {
    if (!places.data_home)
      return registration_problem("cannot find the data folder");
    host = companion_folder(*places.data_home) / kHostFileName;
  } else {
    if (!places.program_folder)
      return registration_problem("cannot find the app's folder");
    host = *places.program_folder / kHostFileName;
  }
  if (!places.home || !places.config_home)
    return registration_problem("cannot find the home folder");
  for (const auto& [manifest, kind] : user_manifests(*places.home, *places.config_home)) {
    const auto text = files::read(manifest);
    // A manifest that is missing, unreadable or not a JSON object cannot be shown to name this
    // host, so it is passed over and the removal goes on.
    if (!text)
      continue;
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
      continue;
    const auto path = document.find("path");
    // Paths are compared part by part, so a doubled slash makes no difference, but links are not
    // resolved: two routes to the same file count as different hosts.
    if (path == document.end() || !path->is_string() || fs::path(path->get_ref<const std::string&>()) != host)
      continue;
    if (::unlink(manifest.c_str()) != 0)
      return registration_problem(IoError::at(manifest).diagnostic());
  }
  return {};
}

std::expected<std::vector<fs::path>, std::string>
package_native_host_manifests(std::string_view kind, const fs::path& root, const ExtensionIds& extensions) {
  // Checked before the first write, so an unknown kind leaves `root` untouched.
  if (kind != "deb" && kind != "rpm" && kind != "arch")
    return std::unexpected("unknown package kind " + std::string(kind));
  std::vector<ManifestFolder> folders(kSystemFolders.begin(), kSystemFolders.end());
  if (kind == "rpm")
    folders.push_back(kLib64FirefoxFolder);
  std::vector<fs::path> written;
  for (const ManifestFolder& each : folders) {
    const fs::path manifest = root / each.folder / kManifestFileName;
    // The manifests name the installed host path, without `root`, because the package's files end
    // up below "/". Checking later joins the two again.
    if (auto done = files::replace(manifest, native_host_manifest(each.kind, kPackagedHostPath, extensions),
                                   {.folders = files::MissingFolders::create});
        !done)
      return std::unexpected(done.error().diagnostic());
    written.push_back(manifest);
  }
  return written;
}

Outcome check_system_manifests(const fs::path& root, const ExtensionIds& extensions) {
  std::vector<ManifestFolder> folders(kSystemFolders.begin(), kSystemFolders.end());
  std::error_code error;
  // The folder of a 64-bit Firefox stands in for the package kind, which is not known at this
  // point. A failed look-up counts as no such folder.
  if (fs::exists(root / "usr/lib64/firefox", error))
    folders.push_back(kLib64FirefoxFolder);
  for (const ManifestFolder& each : folders)
    if (auto checked = check_system_manifest(root, each, extensions); !checked)
      return checked;
  return {};
}

bool auto_registration_applies(std::optional<std::string_view> register_host,
                               std::optional<std::string_view> data_dir) {
  // An unset variable compares unequal to "1". So "1" with a data folder set gives true, while
  // "yes" with the data folder /tmp/x goes on to the test below and gives false.
  if (register_host == "1")
    return true;
  return !data_dir || !url::is_valid_utf8(*data_dir);
}

bool auto_registration_applies() {
  // The named strings own the text that the views in the call below point into.
  const auto register_host = environment_text("TESSALYTACK_REGISTER_HOST");
  const auto data_dir = environment_text("TESSALYTACK_DATA_DIR");
  return auto_registration_applies(register_host, data_dir);
}

// An AppImage comes first even when `register_host` is false. The last branch only reads, so a
// packaged program reports a broken manifest but does not repair it.
Outcome refresh_registration(const Places& places, bool register_host, const fs::path& system_root) {
  if (places.appimage)
    return register_native_host_from_appimage(places, *places.appimage);
  if (register_host)
    return register_native_host(places);
  return check_system_manifests(system_root, places.extensions);
}

Outcome refresh_registration() {
  return refresh_registration(places_of_this_run(), environment_text("TESSALYTACK_REGISTER_HOST") == "1");
}

// Gives the place where copy_companions puts the MCP companion; a run without an AppImage gets
// none, as its companions are not copied.
std::optional<fs::path> mcp_companion_path(const Places& places) {
  if (!places.appimage || !places.data_home)
    return std::nullopt;
  return companion_folder(*places.data_home) / kMcpFileName;
}

} // namespace tessalytack::native_host
