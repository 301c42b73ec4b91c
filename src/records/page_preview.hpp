// The page metadata a link preview brings: what a fetch or a capture found on the page. Any thread.
#pragma once

#include "records/json_form.hpp"

#include <optional>
#include <string>

namespace tessalytack::records {

// Page metadata as a fetch or a capture found it; absent when the page did not say.
struct PagePreview {
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> image_url{};
  std::optional<std::string> favicon_url{};
  std::optional<std::string> site_name{};
  // The link's domain, which the fetch always fills; the stores leave the bookmark's own.
  std::string domain{};
  friend bool operator==(const PagePreview&, const PagePreview&) = default;
};

constexpr auto json_form(std::type_identity<PagePreview>) {
  using P = PagePreview;
  return record<P>("PagePreview", field("title", &P::title), field("description", &P::description),
                   field("image_url", &P::image_url), field("favicon_url", &P::favicon_url),
                   field("site_name", &P::site_name), field("domain", &P::domain));
}

} // namespace tessalytack::records
