#include "metadata/domain.hpp"

#include "url/url.hpp"

namespace tessalytack::metadata {

void domain_of_url_into(std::string_view url, std::string& out) {
  thread_local url::Url parsed;
  out.clear();
  // An empty host (file:///x) names no site, so it counts as none.
  if (!url::parse_into(parsed, url) || parsed.host().empty()) {
    out.assign("unknown");
    return;
  }
  std::string_view host = parsed.host();
  // Hosts of non-special schemes keep the case they were written in. They are ASCII (the
  // parser percent-encodes the rest), so ASCII lower-casing is full lower-casing here.
  const size_t start = out.size();
  for (char c : host)
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (std::string_view(out).substr(start).starts_with("www."))
    out.erase(start, 4);
}

std::string domain_of_url(std::string_view url) {
  std::string domain;
  domain_of_url_into(url, domain);
  return domain;
}

} // namespace tessalytack::metadata
