// The small part of CSS selectors that page metadata needs: type selectors, attribute tests
// ([a], [a=v], [a~=v]), descendant combinators and selector lists. Attribute values compare as
// HTML documents do: exactly, except for the attributes HTML matches without ASCII case.
// Pure; any thread.
#pragma once

#include "html/html_document.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::html {

class SelectorList {
public:
  // The program's own fixed selectors; one that does not parse is a bug, so it aborts.
  [[nodiscard]] static SelectorList parse(std::string_view text);

  [[nodiscard]] bool matches(const HtmlElement& element) const;

private:
  enum class Test : std::uint8_t { Exists, Equals, Includes };
  struct AttributeTest {
    std::string name;
    Test test = Test::Exists;
    std::string value;
  };
  struct Compound {
    std::optional<std::string> tag;
    std::vector<AttributeTest> attributes;
  };
  // Compounds from the outermost ancestor to the element itself.
  using Complex = std::vector<Compound>;

  static bool compound_matches(const Compound& compound, const HtmlElement& element);
  static bool complex_matches(const Complex& complex, const HtmlElement& element);

  std::vector<Complex> selectors_;
};

} // namespace tessalytack::html
