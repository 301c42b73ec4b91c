/*
 * Builds, writes, reads and removes one desktop entry file, and every path to it goes through
 * autostart_entry_path. Writing runs from the program path through the text builder to a replace
 * by rename. Reading treats the file itself as the state: a missing file or a line that turns it
 * off means off. mend_autostart joins the two with one row in app_settings, whose presence keeps
 * the default from being applied again after the person has switched the feature off.
 */
#include "shell/autostart.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/trim.hpp"
#include "base/try.hpp"
#include "db/connection.hpp"
#include "shell/package_kind.hpp"
#include "url/percent_encode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace tessalytack::shell {
namespace {

constexpr std::string_view kEntryFileName = "tessalytack.desktop";
// Only the presence of this row counts; its value is not looked at.
constexpr std::string_view kDefaultKey = "autostart_default";
// One of these in a path forces quotes around the Exec argument. The percent sign is not among
// them, because doubling alone takes care of it.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";

AutostartError system_error(int error_number) { return {std::strerror(error_number)}; }

// Desktop-entry string escaping: a backslash, and line ends that would otherwise end the key's
// line and start a new key of their own.
std::string escape_entry_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Undoes escape_entry_string and also reads \t and \s, which other writers of the file may use.
std::string unescape_entry_string(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and stays as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[i + 1]) {
    case '\\':
      out += '\\';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 's':
      out += ' ';
      break;
    default:
      // An unknown escape keeps its backslash, and the continue skips the extra step below, so the
      // next character is read as ordinary text: \q stays \q.
      out += text[i];
      continue;
    }
    ++i;
  }
  return out;
}

// The views point into the given text, which must outlive them. A final line end adds no empty
// line, while an empty line in the middle is kept.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_ascii_space(text.substr(0, end)));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool turns_off(std::string_view line) { return line == "X-GNOME-Autostart-enabled=false" || line == "Hidden=true"; }

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = files::read(path);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// The entry replaces an earlier one only by the final rename, so a failed write leaves it as it was.
std::expected<void, AutostartError> replace_file(const std::filesystem::path& path, std::string_view text) {
  // The partial file, .tessalytack.desktop.partial, lies in the same folder, so the rename stays
  // within one file system.
  const std::filesystem::path partial = path.parent_path() / fmt::format(".{}.partial", path.filename().string());
  if (auto replaced = files::replace(path, text, {.temporary = partial}); !replaced)
    return std::unexpected(system_error(replaced.error().code.value()));
  return {};
}

// Nothing stands for a missing row, a failed query and an unreadable value alike.
std::optional<std::string> read_setting(db::Connection& library, std::string_view key) {
  auto statement = library.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!statement || !statement->bind(1, key))
    return std::nullopt;
  auto found = statement->step();
  if (!found || !*found)
    return std::nullopt;
  auto value = statement->row().get<std::string>(0);
  return value ? std::optional<std::string>(std::move(*value)) : std::nullopt;
}

std::expected<void, db::DbError> write_setting(db::Connection& library, std::string_view key, std::string_view value) {
  auto statement = TRY(library.prepare("INSERT INTO app_settings (key,value) VALUES (?1,?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  TRY(statement.bind(1, key));
  TRY(statement.bind(2, value));
  return statement.run();
}

// A failure is only reported, since mending runs beside the opening of a library and must not stop
// it.
void rewrite_entry() {
  if (auto written = enable_autostart(); !written)
    diag("Mending the start with the session failed: {}", written.error().message);
}

} // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path config;
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of .config under HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    config = xdg;
  else if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    config = std::filesystem::path(home) / ".config";
  else
    return std::nullopt;
  return config / "autostart" / kEntryFileName;
}

std::expected<std::string, AutostartError> autostart_program_path() {
  std::string raw;
  // The AppImage file comes first because its running executable lies in a temporary mount that is
  // gone after the program ends.
  if (auto appimage = running_appimage()) {
    raw = appimage->string();
  } else {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
      return std::unexpected(AutostartError{error.message()});
    raw = exe.string();
  }
  std::string text;
  url::append_utf8_repaired(text, raw);
  return text;
}

// Three layers in a fixed order: percent signs are doubled, the argument is quoted, then the
// result is escaped as an entry string. So /opt/100%/app becomes /opt/100%%/app without quotes,
// and /opt/a$b becomes "/opt/a\$b" and at last "/opt/a\\$b", which the reader of the entry undoes
// from the outside in.
std::string autostart_exec_argument(std::string_view program_path) {
  std::string doubled;
  for (char c : program_path) {
    doubled += c;
    if (c == '%')
      doubled += '%';
  }
  std::string argument;
  if (doubled.find_first_of(kReservedInExec) == std::string::npos) {
    argument = std::move(doubled);
  } else {
    argument = "\"";
    for (char c : doubled) {
      // Inside the quotes only these four need a backslash; the other reserved characters are
      // covered by the quotes.
      if (c == '"' || c == '`' || c == '$' || c == '\\')
        argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  return escape_entry_string(argument);
}

std::string autostart_entry_text(std::string_view program_path) {
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Tessaly Tack\n"
                     "Comment=Starts Tessaly Tack in the background so links from the browser arrive right away\n";
  // The option follows the closing quote, so it stays an argument of its own.
  text += "Exec=" + autostart_exec_argument(program_path) + " --autostart\n";
  // TryExec is a plain path, not a command line: it takes the string escaping but neither quotes
  // nor doubled percent signs. mend_autostart reads it back the same way.
  text += "TryExec=" + escape_entry_string(program_path) + "\n";
  text += "Terminal=false\n"
          "NoDisplay=true\n"
          "StartupNotify=false\n"
          "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// Only lines in the [Desktop Entry] group count, so Hidden=true under another header changes
// nothing. A text without that header, an empty one included, is not enabled.
bool autostart_enabled(std::string_view entry_text) {
  bool seen_entry_group = false;
  bool in_entry_group = false;
  for (std::string_view line : trimmed_lines(entry_text)) {
    if (line.starts_with('[')) {
      in_entry_group = line == "[Desktop Entry]";
      seen_entry_group = seen_entry_group || in_entry_group;
    } else if (in_entry_group && turns_off(line)) {
      return false;
    }
  }
  return seen_entry_group;
}

std::expected<void, AutostartError> enable_autostart() {
  const std::optional<std::filesystem::path> path = autostart_entry_path();
  if (!path)
    return std::unexpected(AutostartError{"no configuration folder"});
  const std::string program = TRY(autostart_program_path());
  // Linux adds this ending to the link of an executable whose file was removed; written to the
  // entry, it would name a file that does not exist.
  if (program.ends_with(" (deleted)"))
    return std::unexpected(AutostartError{"the running program was replaced"});
  const std::filesystem::path folder = path->parent_path();
  if (folder.empty())
    return std::unexpected(AutostartError{"no autostart folder"});
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected(AutostartError{error.message()});
  return replace_file(*path, autostart_entry_text(program));
}

std::expected<void, AutostartError> disable_autostart() {
  const std::optional<std::filesystem::path> path = autostart_entry_path();
  if (!path)
    return std::unexpected(AutostartError{"no configuration folder"});
  // A missing file already means off, so it counts as success.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_error(errno));
  return {};
}

bool autostart_is_on() {
  const std::optional<std::filesystem::path> path = autostart_entry_path();
  if (!path)
    return false;
  const std::optional<std::string> text = read_text(*path);
  return text && autostart_enabled(*text);
}

void mend_autostart(db::Connection& library) {
  if (!read_setting(library, kDefaultKey)) {
    // The row is written only after the entry, so a failed write leaves the default unapplied and
    // the next call tries again.
    if (auto written = enable_autostart(); !written) {
      diag("Turning on the start with the session failed, will try again: {}", written.error().message);
      return;
    }
    // Without the record the next open turns it on again, which does no harm.
    (void)write_setting(library, kDefaultKey, "linux");
    return;
  }
  const std::optional<std::filesystem::path> path = autostart_entry_path();
  if (!path)
    return;
  const std::optional<std::string> text = read_text(*path);
  // No file: the person turned the feature off.
  if (!text)
    return;
  const std::vector<std::string_view> lines = trimmed_lines(*text);
  // Looks at every group, unlike autostart_enabled, so a text that says off anywhere is left
  // alone, even a damaged one.
  for (std::string_view line : lines)
    if (turns_off(line))
      return;
  // Lines that turn it off have returned above, so what fails here is a text without the [Desktop
  // Entry] header.
  if (!autostart_enabled(*text)) {
    rewrite_entry();
    return;
  }
  // The first TryExec line decides. An entry without one is left as it is.
  for (std::string_view line : lines) {
    if (!line.starts_with("TryExec="))
      continue;
    std::error_code error;
    const std::filesystem::path program = unescape_entry_string(line.substr(8));
    if (!std::filesystem::exists(program, error))
      rewrite_entry();
    return;
  }
}

} // namespace tessalytack::shell
