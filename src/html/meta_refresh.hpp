// The target of a page's short meta refresh ("refresh in at most 10 seconds to this address"),
// which pages use as a redirect. Pure; any thread.
#pragma once

#include "html/html_document.hpp"
#include "url/url.hpp"

#include <optional>
#include <string_view>

namespace tessalytack::html {

// Only the first refresh element counts; its target must be an http or https address, resolved
// against base (the final address of the page's answer).
[[nodiscard]] std::optional<url::Url> follow_meta_refresh(const HtmlDocument& document, const url::Url& base);
[[nodiscard]] std::optional<url::Url> follow_meta_refresh(std::string_view html, const url::Url& base);

} // namespace tessalytack::html
