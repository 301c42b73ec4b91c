#include "shell/web_link.hpp"

#include "url/url.hpp"

#include <sys/stat.h>

namespace tessalytack::shell {
namespace {

// The WHATWG parser's own trim: C0 controls and space.
std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

} // namespace

std::expected<std::string, WebLinkRefusal> check_web_link(std::string_view text) {
  const std::string_view trimmed = trim(text);
  auto parsed = url::Url::parse(trimmed);
  if (!parsed)
    return std::unexpected(WebLinkRefusal::invalid_url);
  if (trimmed.size() > kLongestWebLink || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      !parsed->has_host() || parsed->host().empty())
    return std::unexpected(WebLinkRefusal::unsupported_url);
  return parsed->href();
}

bool is_backup_copy(const std::filesystem::path& backups, std::string_view name) {
  constexpr std::string_view prefix = "tessalytack.";
  constexpr std::string_view suffix = ".db";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  struct stat status {};
  const std::filesystem::path path = backups / std::string(name);
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace tessalytack::shell
