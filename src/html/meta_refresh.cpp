/*
 * Finds the first meta refresh element of a page and turns its content into an absolute address.
 * The document walk picks the element by selector and by its http-equiv value, then refresh_target
 * reads delay, separator, optional "url=" and optional quotes from left to right. A content that
 * breaks a rule on the way gives no target.
 */
#include "html/meta_refresh.hpp"

#include "html/css_selector.hpp"
#include "values/white_space.hpp"

#include <charconv>

namespace tessalytack::html {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string_view skip_leading(std::string_view text, std::string_view characters) {
  const size_t start = text.find_first_not_of(characters);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// For "5; url='/next'" the delay is 5, the separator and "url=" are dropped, the quotes come off,
// and "/next" is resolved against base.
std::optional<url::Url> refresh_target(std::string_view content, const url::Url& base) {
  content = values::trim_white_space(content);
  const size_t run = content.find_first_not_of("0123456789.");
  const std::string_view delay_text = content.substr(0, run);
  double delay = 0;
  const auto [end, error] = std::from_chars(delay_text.data(), delay_text.data() + delay_text.size(), delay);
  // The whole run must be one number: "1.2.3" stops after "1.2" and is refused, and "-1" has no
  // leading digits at all.
  if (delay_text.empty() || error != std::errc() || end != delay_text.data() + delay_text.size())
    return std::nullopt;
  if (delay > 10)
    return std::nullopt;
  std::string_view rest = content.substr(delay_text.size());
  rest = values::trim_white_space(rest);
  rest = skip_leading(rest, ";,");
  rest = values::trim_white_space(rest);
  // Without a following "=", the letters belong to the address, so "urls.html" stays whole.
  if (rest.size() >= 3 && equal_ignoring_ascii_case(rest.substr(0, 3), "url")) {
    std::string_view after = values::trim_white_space(rest.substr(3));
    if (after.starts_with('='))
      rest = values::trim_white_space(after.substr(1));
  }
  if (rest.empty())
    return std::nullopt;
  if (rest.front() == '"' || rest.front() == '\'') {
    const char quote = rest.front();
    rest.remove_prefix(1);
    // Text after the closing quote is dropped; without a closing quote everything is kept.
    rest = rest.substr(0, rest.find(quote));
  }
  rest = values::trim_white_space(rest);
  if (rest.empty())
    return std::nullopt;
  auto target = url::Url::parse(rest, &base);
  if (!target || (target->scheme() != "http" && target->scheme() != "https"))
    return std::nullopt;
  return std::move(*target);
}

} // namespace

std::optional<url::Url> follow_meta_refresh(const HtmlDocument& document, const url::Url& base) {
  static const SelectorList refreshes = SelectorList::parse("meta[http-equiv][content]");
  std::optional<url::Url> target;
  document.for_each_element([&](const HtmlElement& element) {
    // The selector must be tested first: it ensures that both attributes dereferenced here exist.
    if (!refreshes.matches(element) ||
        !equal_ignoring_ascii_case(values::trim_white_space(*element.attribute("http-equiv")), "refresh"))
      return true;
    target = refresh_target(*element.attribute("content"), base);
    // Stops even when this element gave no target, so a later refresh is not tried.
    return false;
  });
  return target;
}

std::optional<url::Url> follow_meta_refresh(std::string_view html, const url::Url& base) {
  return follow_meta_refresh(HtmlDocument::parse(html), base);
}

} // namespace tessalytack::html
