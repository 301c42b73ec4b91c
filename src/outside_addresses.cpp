#include "outside_addresses.hpp"

#include <cstdlib>

namespace tessalytack {
namespace {

std::string from_environment(const char* variable, std::string_view built) {
  if (const char* value = std::getenv(variable))
    return value;
  return std::string(built);
}

} // namespace

OutsideAddresses outside_addresses() {
  return {
      .favicon_service = from_environment("TESSALYTACK_FAVICON_SERVICE", TT_FAVICON_SERVICE),
      .site_base = TT_SITE_BASE,
      .site_pages = from_environment("TESSALYTACK_SITE_BASE", TT_SITE_BASE),
      .update_host = from_environment("TESSALYTACK_UPDATE_HOST", TT_UPDATE_HOST),
      .feedback_host = from_environment("TESSALYTACK_FEEDBACK_HOST", TT_FEEDBACK_HOST),
  };
}

std::string read_site_page_at(std::string link, std::string_view site_base, std::string_view pages) {
  if (site_base.empty() || site_base == pages || !link.starts_with(site_base))
    return link;
  return std::string(pages) + link.substr(site_base.size());
}

} // namespace tessalytack
