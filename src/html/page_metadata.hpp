// The link preview fields a page's HTML gives: title, description, picture, site icon and site
// name, each from a fixed chain of candidates where the first usable one wins. No network and no
// database; hostile or broken HTML gives absent fields. Pure; any thread.
#pragma once

#include "html/css_selector.hpp"
#include "html/html_document.hpp"
#include "records/page_preview.hpp"
#include "url/url.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::html {

// Overwrites title, description, site_name and image_url with what the page says; replaces an
// icon address already there (a service's fallback) only by a page icon of 32 pixels or more;
// leaves domain alone. page is the final address of the answer, against which relative
// addresses resolve.
void extract_page_metadata(std::string_view html, const url::Url& page, records::PagePreview& preview);
void extract_page_metadata(const HtmlDocument& document, const url::Url& page, records::PagePreview& preview);

// One line of at most 60 characters (a longer one is cut and ends in "…"); none when blank.
[[nodiscard]] std::optional<std::string> short_site_name(std::string_view text);

// The picture address a JSON-LD value names, if any.
[[nodiscard]] std::optional<std::string> jsonld_image(const nlohmann::json& value);

// The largest width an icon's sizes attribute declares ("any" counting as 512).
[[nodiscard]] std::optional<std::uint32_t> best_icon_size(std::string_view sizes);

// The trimmed, non-blank attribute of the first matching element that has one.
[[nodiscard]] std::optional<std::string> first_attribute(const HtmlDocument& document, const SelectorList& selectors,
                                                         std::string_view attribute);

// The candidate resolved against the page, serialised, when it is an http or https address.
[[nodiscard]] std::optional<std::string> resolve_http_url(const url::Url& page, std::string_view candidate);

} // namespace tessalytack::html
