// The page metadata a link preview brings: what a fetch or a capture found on the page. Any thread.
#pragma once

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
};

} // namespace tessalytack::records
