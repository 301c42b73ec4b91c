/*
 * Parses small CSS selectors once into nested lists and tests elements against them. A list holds
 * alternatives, each a chain of compounds from outermost ancestor to target, and each compound is
 * an optional tag plus attribute tests. Matching runs the other way, from the element up through
 * its parents. Names are lower-cased while parsing, which the exact comparisons with tag and
 * attribute names rely on.
 */
#include "html/css_selector.hpp"

#include "base/diag.hpp"

#include <algorithm>
#include <cstdlib>

namespace tessalytack::html {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The attributes whose values HTML documents match in selectors without ASCII case.
bool value_ignores_case(std::string_view name) {
  // Entries are lower case and compared exactly; parse has already lower-cased the name passed in.
  static constexpr std::string_view names[] = {
      "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
      "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
      "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
      "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
      "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
      "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
      "type",       "valign",         "valuetype", "vlink"};
  return std::ranges::find(names, name) != std::end(names);
}

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A colon counts as part of a name, so "a:hover" would be read as one tag name, not as a
// pseudo-class.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

[[noreturn]] void bad_selector(std::string_view text) {
  diag("TessalyTack: a built-in selector does not parse: {}", text);
  std::abort();
}

} // namespace

SelectorList SelectorList::parse(std::string_view text) {
  SelectorList list;
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < text.size() && is_css_space(text[at]))
      ++at;
  };
  // Reads the longest run of name characters and lower-cases it; an empty run aborts.
  const auto read_name = [&] {
    const size_t start = at;
    while (at < text.size() && is_name_char(text[at]))
      ++at;
    if (at == start)
      bad_selector(text);
    std::string name(text.substr(start, at - start));
    std::ranges::transform(name, name.begin(), ascii_lower);
    return name;
  };
  Complex complex;
  skip_space();
  // Each turn reads one compound. "head link[rel~='icon'], base" gives a chain of head and link,
  // stored at the comma, and then a chain of base alone, stored after the loop.
  while (at < text.size()) {
    Compound compound;
    if (is_name_char(text[at]))
      compound.tag = read_name();
    while (at < text.size() && text[at] == '[') {
      ++at;
      AttributeTest test;
      test.name = read_name();
      // A bracket that closes right after the name leaves the test at Exists.
      if (at < text.size() && text[at] != ']') {
        if (text[at] == '~') {
          test.test = Test::Includes;
          ++at;
        } else {
          test.test = Test::Equals;
        }
        if (at >= text.size() || text[at] != '=')
          bad_selector(text);
        ++at;
        const char quote = at < text.size() ? text[at] : '\0';
        // Values must be quoted: [rel='icon'] parses, [rel=icon] aborts.
        if (quote != '\'' && quote != '"')
          bad_selector(text);
        // The value runs to the next quote of the same kind, with no escapes, so it cannot contain
        // that quote.
        const size_t close = text.find(quote, at + 1);
        if (close == std::string_view::npos)
          bad_selector(text);
        test.value = std::string(text.substr(at + 1, close - at - 1));
        at = close + 1;
      }
      if (at >= text.size() || text[at] != ']')
        bad_selector(text);
      ++at;
      compound.attributes.push_back(std::move(test));
    }
    // Nothing was read, as at an unsupported character such as ">" or "*". Aborting here also
    // keeps the loop from standing still.
    if (!compound.tag && compound.attributes.empty())
      bad_selector(text);
    complex.push_back(std::move(compound));
    skip_space();
    if (at < text.size() && text[at] == ',') {
      ++at;
      skip_space();
      list.selectors_.push_back(std::move(complex));
      complex.clear();
    }
  }
  // Reached by an empty text and by a trailing comma, which leaves no selector after it.
  if (complex.empty())
    bad_selector(text);
  list.selectors_.push_back(std::move(complex));
  return list;
}

// The tag and every attribute test must hold; the first failure decides.
bool SelectorList::compound_matches(const Compound& compound, const HtmlElement& element) {
  if (compound.tag && element.tag_name() != *compound.tag)
    return false;
  for (const AttributeTest& test : compound.attributes) {
    const auto value = element.attribute(test.name);
    if (!value)
      return false;
    const bool any_case = value_ignores_case(test.name);
    const auto same = [&](std::string_view a) {
      return any_case ? equal_ignoring_ascii_case(a, test.value) : a == test.value;
    };
    if (test.test == Test::Equals && !same(*value))
      return false;
    if (test.test == Test::Includes) {
      // A list of words separated by white space; an empty or spaced value matches nothing.
      bool found = false;
      std::string_view rest = *value;
      while (!found && !rest.empty()) {
        const size_t start =
            std::min(rest.size(), static_cast<size_t>(std::ranges::find_if_not(rest, is_css_space) - rest.begin()));
        rest.remove_prefix(start);
        const size_t end = static_cast<size_t>(std::ranges::find_if(rest, is_css_space) - rest.begin());
        // For the value "shortcut icon" and the test word "icon", the first turn compares
        // "shortcut" and the second "icon". After trailing white space the word is empty and
        // cannot match.
        found = end > 0 && !test.value.empty() && same(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      if (!found)
        return false;
    }
  }
  return true;
}

// Tests the last compound on the element itself first, so most of the tree is never climbed for an
// element that does not fit.
bool SelectorList::complex_matches(const Complex& complex, const HtmlElement& element) {
  if (!compound_matches(complex.back(), element))
    return false;
  // Each earlier compound must match some ancestor, nearest first, in order.
  auto ancestor = element.parent();
  for (auto compound = complex.rbegin() + 1; compound != complex.rend(); ++compound) {
    while (ancestor && !compound_matches(*compound, *ancestor))
      ancestor = ancestor->parent();
    if (!ancestor)
      return false;
    // Moves on before the next compound, so one ancestor cannot serve twice: "div div p" needs two
    // divs around the p. Taking the nearest match is enough, because it leaves the most ancestors
    // for the compounds still to come.
    ancestor = ancestor->parent();
  }
  return true;
}

// One matching alternative is enough; a list without selectors matches nothing.
bool SelectorList::matches(const HtmlElement& element) const {
  return std::ranges::any_of(selectors_, [&](const Complex& complex) { return complex_matches(complex, element); });
}

} // namespace tessalytack::html
