/*
 * Turns one outside argument into a request to open a list, or into nothing, and holds at most one
 * such request until it is taken. An argument is trimmed, then sorted by its prefix into a program
 * link, a file link or a plain path. Both file forms end in the same check on the disk, so a path
 * answered here named a regular file at that moment, while a link is checked only as text. A mutex
 * guards the waiting request; tickets are atomic and need no lock.
 */
#include "open_requests.hpp"

#include "base/trim.hpp"
#include "url/form_urlencoded.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace tessalytack::open_requests {
namespace {

constexpr std::size_t kLongestArgument = 4096;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return ascii_lower(a) == ascii_lower(b);
         });
}

// The last dot decides, so "a.b.TVIN" passes, while ".tvin" has its only dot at 0 and counts as a
// name without an extension.
bool is_list_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension.size() == 4 && starts_with_ignoring_case(extension, "tvin") && url::is_valid_utf8(extension);
}

std::optional<PendingOpen> parse_program_link(std::string_view text) {
  auto link = url::Url::parse(text);
  if (!link || link->scheme() != "tessalytack")
    return std::nullopt;
  std::string host(link->host());
  std::ranges::transform(host, host.begin(), ascii_lower);
  if (host != "import" || !link->username().empty() || !link->password().empty() || link->port() ||
      !(link->path().empty() || link->path() == "/") || link->fragment())
    return std::nullopt;
  std::optional<std::string> list_url;
  for (const url::FormPair& pair : url::parse_form_urlencoded(link->query().value_or(""))) {
    if (pair.name != "url")
      continue;
    // A second "url" makes the link ambiguous, so the whole link is refused instead of one value
    // winning.
    if (list_url)
      return std::nullopt;
    list_url = pair.value;
  }
  if (!list_url)
    return std::nullopt;
  auto list = url::Url::parse(trim_ascii_space(*list_url));
  if (!list || list->scheme() != "https" || list->host().empty() || !list->username().empty() ||
      !list->password().empty())
    return std::nullopt;
  return ListLink{list->href()};
}

std::optional<PendingOpen> parse_file_link(std::string_view text) {
  auto link = url::Url::parse(text);
  if (!link || link->scheme() != "file")
    return std::nullopt;
  // Checked before decoding: afterwards an encoded slash looks like a real separator, and an
  // encoded zero byte would end the path early in C calls. Lower case lets one pattern catch both
  // "%2F" and "%2f".
  std::string encoded(link->path());
  std::ranges::transform(encoded, encoded.begin(), ascii_lower);
  for (std::string_view refused : {"%2f", "%5c", "%00"})
    if (encoded.find(refused) != std::string::npos)
      return std::nullopt;
  // Only files of this machine.
  if (!link->host().empty() && link->host() != "localhost")
    return std::nullopt;
  std::string path;
  url::percent_decode_append(path, link->path());
  if (!path.starts_with('/'))
    return std::nullopt;
  auto found = list_file_path(path);
  return found ? std::optional<PendingOpen>(ListFile{std::move(*found)}) : std::nullopt;
}

} // namespace

nlohmann::ordered_json to_json(const std::optional<PendingOpen>& open) {
  if (!open)
    return nullptr;
  if (const auto* link = std::get_if<ListLink>(&*open))
    return {{"kind", "tvin-url"}, {"url", link->url}};
  return {{"kind", "tvin-path"}, {"path", std::get<ListFile>(*open).path}};
}

std::optional<std::string> list_file_path(const std::filesystem::path& path) {
  if (!is_list_extension(path))
    return std::nullopt;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  // A symbolic link named "a.tvin" may lead to a file of another kind, so the resolved name must
  // pass as well.
  if (error || !is_list_extension(canonical))
    return std::nullopt;
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  std::string text = canonical.string();
  // The path goes into JSON text, which must be UTF-8, while a file name on disk may hold other
  // bytes.
  if (!url::is_valid_utf8(text))
    return std::nullopt;
  return text;
}

std::optional<PendingOpen> parse_open_argument(std::string_view argument, const std::filesystem::path& base) {
  const std::string_view text = trim_ascii_space(argument);
  if (text.empty() || text.size() > kLongestArgument || text.starts_with('-'))
    return std::nullopt;
  if (starts_with_ignoring_case(text, "tessalytack:"))
    return parse_program_link(text);
  if (starts_with_ignoring_case(text, "file:"))
    return parse_file_link(text);
  if (text.find("://") != std::string_view::npos)
    return std::nullopt;
  // An absolute path replaces `base` in this join; a relative one is read against it.
  auto found = list_file_path(base / std::filesystem::path(std::string(text)));
  return found ? std::optional<PendingOpen>(ListFile{std::move(*found)}) : std::nullopt;
}

bool PendingOpens::push(PendingOpen open) {
  std::lock_guard lock(mutex_);
  if (pending_)
    return false;
  pending_ = std::move(open);
  return true;
}

std::uint32_t PendingOpens::next_ticket() {
  // fetch_add answers the value before the addition, so the first ticket is 0 + 1 = 1, and threads
  // asking at once get different numbers.
  std::uint32_t ticket = 0;
  // After four billion tickets the counter wraps; 0 stays the page's "no ticket".
  while (ticket == 0)
    ticket = tickets_.fetch_add(1) + 1;
  return ticket;
}

std::optional<PendingOpen> PendingOpens::take() {
  std::lock_guard lock(mutex_);
  // The exchange empties the slot under the same lock, so one request cannot be handed to two
  // callers.
  return std::exchange(pending_, std::nullopt);
}

} // namespace tessalytack::open_requests
