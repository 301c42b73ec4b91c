/*
 * Gathers the program's outside addresses, each from its environment variable when that is set and
 * otherwise from the value built in, and moves links from the built site base to the place its
 * pages are read from. The site base itself ignores the environment, because links are matched
 * against it as built.
 */
#include "outside_addresses.hpp"

#include "base/files.hpp"

#include <cstdlib>

namespace tessalytack {
namespace {

// A variable that is set but empty still replaces the built value, so a run can blank an address.
std::string from_environment(const char* variable, std::string_view built) {
  if (const char* value = std::getenv(variable))
    return value;
  return std::string(built);
}

std::string without_final_slashes(std::string address) {
  while (address.ends_with('/'))
    address.pop_back();
  return address;
}

std::string trimmed(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.back()))
    text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start]))
    ++start;
  return text.substr(start);
}

std::string test_authority() {
#if TT_TEST_TRUST
  const char* value = std::getenv("TESSALYTACK_TEST_AUTHORITY");
  if (value == nullptr || *value == '\0')
    return {};
  const std::string_view given(value);
  if (given.starts_with("-----BEGIN"))
    return std::string(given);
  // The value is taken as a path here; a file that cannot be read gives the same empty text as an
  // unset variable.
  auto text = files::read(given);
  return text ? std::move(*text) : std::string();
#else
  return {};
#endif
}

} // namespace

OutsideAddresses outside_addresses() {
  return {
      .favicon_service = from_environment("TESSALYTACK_FAVICON_SERVICE", TT_FAVICON_SERVICE),
      .site_base = TT_SITE_BASE,
      .site_pages = from_environment("TESSALYTACK_SITE_BASE", TT_SITE_BASE),
      .update_host = from_environment("TESSALYTACK_UPDATE_HOST", TT_UPDATE_HOST),
      .feedback_host = from_environment("TESSALYTACK_FEEDBACK_HOST", TT_FEEDBACK_HOST),
      .account_service_base =
          without_final_slashes(from_environment("TESSALYTACK_ACCOUNT_SERVICE", TT_ACCOUNT_SERVICE)),
      .account_service_key = from_environment("TESSALYTACK_ACCOUNT_KEY", TT_ACCOUNT_KEY),
      .sync_service = trimmed(from_environment("TESSALYTACK_SYNC_SERVICE", TT_SYNC_SERVICE)),
      .test_authority = test_authority(),
  };
}

std::string read_site_page_at(std::string link, std::string_view site_base, std::string_view pages) {
  // Every text starts with an empty base, so without the first test `pages` would be put before
  // each link. With a base of 20 characters, the link keeps what follows from index 20.
  if (site_base.empty() || site_base == pages || !link.starts_with(site_base))
    return link;
  return std::string(pages) + link.substr(site_base.size());
}

} // namespace tessalytack
