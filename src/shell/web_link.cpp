/*
 * Tests a web address or a backup's name before the desktop is given it, passing the address on in
 * the parser's own spelling.
 */
#include "shell/web_link.hpp"

#include "base/try.hpp"
#include "url/url.hpp"

#include <sys/stat.h>

namespace tessalytack::shell {

std::expected<std::string, library::WebLinkRefusal> opener_address(std::string_view text) {
  const std::string checked = TRY(library::check_web_link(text));
  // The check parsed it already, so this parse cannot fail.
  const auto parsed = url::Url::parse(checked);
  return parsed ? parsed->href() : checked;
}

bool is_backup_copy(const std::filesystem::path& backups, std::string_view name) {
  constexpr std::string_view prefix = "tessalytack.";
  constexpr std::string_view suffix = ".db";
  // The two fixed ends are 15 characters, so a name needs at least 16: "tessalytack.db" is
  // refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  struct stat status {};
  const std::filesystem::path path = backups / std::string(name);
  // lstat does not follow links, so a symbolic link fails the regular-file test.
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace tessalytack::shell
