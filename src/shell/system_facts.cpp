/*
 * Gathers facts about the machine for people to read: the distribution, desktop and session, the
 * package that owns the program, and whether a proxy is set only in the desktop's settings. The
 * facts come from environment variables, small system files, package databases and one run of rpm.
 * A source that is absent or unreadable yields an empty optional, and the callers then try the
 * next source or use a fixed text. Text from files and the environment is checked for UTF-8 or
 * repaired before it is returned.
 */
#include "shell/system_facts.hpp"

#include "base/files.hpp"
#include "base/lines.hpp"
#include "url/percent_encode.hpp"
#include "values/white_space.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace tessalytack::shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  auto text = files::read(path);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 (a NUL byte too).
std::size_t sequence_length(std::string_view text) {
  // Needs non-empty text; both callers loop only while bytes remain. Bytes 0x80 to 0xC1 and 0xF5
  // upwards cannot start a sequence and give 0, as does one cut off by the end of the text.
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = lead == 0                      ? 0
                             : lead < 0x80                  ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  return length != 0 && length <= text.size() && url::is_valid_utf8(text.substr(0, length)) ? length : 0;
}

// Stricter than plain UTF-8 validity, because sequence_length refuses a NUL byte.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text.substr(at));
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] == '\0' || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// The search resumes after the inserted text, so a replacement is not replaced again: four
// backslashes halve to two, not to one.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Asks rpm which package owns the file and returns the trimmed name. The arguments go straight to
// the process without a shell, so spaces or quotes in the path need no escaping.
std::optional<std::string> rpm_owner(const std::string& rpm, std::string_view program_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit O_CLOEXEC, so the child keeps its standard output while both
  // original pipe ends close when rpm starts.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {rpm, "-qf", "--queryformat", "%{NAME}", std::string(program_path)};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, rpm.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  // The end of the output arrives only because the parent has already closed its own write end.
  // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0)
    return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait; trying again collects the child, so that no zombie process is
  // left.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return std::string(values::trim_white_space(utf8_made_valid(output)));
}

std::optional<fs::path> configuration_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/')
    return fs::path(config);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return fs::path(home) / ".config";
  return std::nullopt;
}

} // namespace

// Advances a single byte after a bad one, so each undecodable byte gets its own U+FFFD: "a", 0xFF,
// "b" becomes "a", the mark, "b", and a sequence cut after two bytes gives two marks.
std::string utf8_made_valid(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(bytes.substr(at));
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    text.append(bytes.substr(at, length));
    at += length;
  }
  return text;
}

std::optional<std::string> read_os_release() {
  // The first file that is both readable and valid text wins; a damaged one is passed over like an
  // absent one.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
    if (auto text = read_text(path); text && is_valid_utf8(*text))
      return text;
  return std::nullopt;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : lines_of(text)) {
    line = values::trim_white_space(line);
    // The "=" must follow the key directly, so asking for "VERSION" does not match a "VERSION_ID"
    // line.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=')
      continue;
    std::string_view value = values::trim_white_space(line.substr(key.size() + 1));
    // Only a matching pair of quotes is removed, and the size check keeps a lone quote character
    // from counting as both ends.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    std::string unescaped(value);
    replace_all(unescaped, "\\\"", "\"");
    replace_all(unescaped, "\\\\", "\\");
    // An empty value counts as absent, and a later line with the same key may still supply one.
    if (!unescaped.empty())
      return unescaped;
  }
  return std::nullopt;
}

std::optional<std::string> os_description(const std::optional<std::string>& os_release) {
  if (!os_release)
    return std::nullopt;
  if (auto pretty = os_release_value(*os_release, "PRETTY_NAME"))
    return pretty;
  auto name = os_release_value(*os_release, "NAME");
  if (!name)
    return std::nullopt;
  // NAME "Foo" with VERSION_ID "12" reads "Foo 12"; without a version the name stands alone.
  if (auto version = os_release_value(*os_release, "VERSION_ID"))
    return *name + " " + *version;
  return name;
}

std::optional<std::string> os_description() { return os_description(read_os_release()); }

std::optional<std::string> desktop_name() {
  auto desktop = environment_text("XDG_CURRENT_DESKTOP");
  if (desktop)
    std::ranges::replace(*desktop, ':', '/');
  return desktop;
}

std::optional<std::string> session_type() {
  auto session = environment_text("XDG_SESSION_TYPE");
  if (session == "wayland")
    return "Wayland";
  if (session == "x11")
    return "X11";
  return session;
}

std::string system_summary() {
  std::string summary = os_description().value_or("Linux");
  // Facts that are not known leave no gap: with only a Wayland session known, the result is
  // "Linux, Wayland, x86_64".
  for (const auto& fact : {desktop_name(), session_type()})
    if (fact)
      summary += ", " + *fact;
  return summary + ", x86_64";
}

// Serves two database layouts. With an empty list_file each entry is itself a ".list" file;
// otherwise each entry is a folder holding a file of that name. The result is the entry's name as
// found, suffix included.
std::optional<std::string> find_package_listing(const fs::path& folder, std::string_view list_file,
                                                std::string_view wanted) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error)
    return std::nullopt;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = utf8_made_valid(entry.path().filename().string());
    // The name filter comes first, which spares reading the lists of unrelated packages.
    if (name.find("tessaly") == std::string::npos)
      continue;
    fs::path list;
    if (list_file.empty()) {
      if (name.size() < 5 || !name.ends_with(".list"))
        continue;
      list = entry.path();
    } else {
      list = entry.path() / list_file;
    }
    const std::optional<std::string> text = read_text(list);
    if (!text || !is_valid_utf8(*text))
      continue;
    // Whole lines are compared, so a longer path that merely begins with the wanted one does not
    // match.
    for (std::string_view line : lines_of(*text))
      if (line == wanted)
        return name;
  }
  return std::nullopt;
}

// Tries the databases in turn and stops at the first owner; rpm comes last, so its process starts
// only when neither file search succeeds.
std::string installed_package(std::string_view program_path, const PackageDatabases& databases) {
  if (auto deb = find_package_listing(databases.dpkg_info, "", program_path)) {
    std::string name = *deb;
    while (name.ends_with(".list"))
      name.resize(name.size() - 5);
    return "deb (" + name + ")";
  }
  std::string_view relative = program_path;
  // The pacman lists hold paths without the leading slash, so "/usr/bin/x" is looked up as
  // "usr/bin/x".
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  if (auto pacman = find_package_listing(databases.pacman_local, "files", relative))
    return "AUR (" + *pacman + ")";
  if (auto rpm = rpm_owner(databases.rpm, program_path))
    return "rpm (" + *rpm + ")";
  return "not from a package";
}

// True only for a proxy that the desktop knows and the environment does not name: any non-empty
// proxy variable settles the answer as false before the desktop is asked. The KDE file is read
// last.
bool system_proxy(const DesktopProxy& desktop_proxy) {
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (environment_text(variable))
      return false;
  if (desktop_proxy && desktop_proxy())
    return true;
  const std::optional<fs::path> config = configuration_folder();
  if (!config)
    return false;
  const std::optional<std::string> kioslaverc = read_text(*config / "kioslaverc");
  if (!kioslaverc)
    return false;
  const std::optional<std::uint32_t> type = kde_proxy_type(*kioslaverc);
  // Types 1 to 3 count as a proxy; 0, anything above 3 and an unreadable type do not.
  return type && *type >= 1 && *type <= 3;
}

std::optional<std::uint32_t> kde_proxy_type(std::string_view kioslaverc) {
  bool inside = false;
  constexpr std::string_view kKey = "ProxyType=";
  for (std::string_view line : lines_of(kioslaverc)) {
    line = values::trim_white_space(line);
    if (line.empty())
      continue;
    if (line.starts_with('[')) {
      // Every section header sets this anew, so a ProxyType line in another section is skipped.
      inside = line == "[Proxy Settings]";
      continue;
    }
    if (!inside || !line.starts_with(kKey))
      continue;
    std::string_view number = values::trim_white_space(line.substr(kKey.size()));
    // from_chars accepts no plus sign, so one is dropped here: "+1" reads as 1.
    if (number.starts_with('+'))
      number.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, failed] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text must be a number that fits: "1x" and "4294967296" both give nothing, and no
    // later line is tried.
    if (failed != std::errc() || end != number.data() + number.size() || number.empty())
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

} // namespace tessalytack::shell
