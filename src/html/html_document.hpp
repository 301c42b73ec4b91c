// A parsed HTML document, as browsers build it, read element by element in document order.
// Owns its tree; elements borrow from it. Pure; any thread, one document per thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace tessalytack::html {

class HtmlElement {
public:
  explicit HtmlElement(const GumboInternalNode* node) : node_(node) {}

  // Lower-case.
  [[nodiscard]] std::string_view tag_name() const;
  // With entity references decoded; none when the element has no such attribute.
  [[nodiscard]] std::optional<std::string_view> attribute(std::string_view name) const;
  // All text inside, concatenated.
  [[nodiscard]] std::string text_content() const;
  // None at the document's root.
  [[nodiscard]] std::optional<HtmlElement> parent() const;

private:
  const GumboInternalNode* node_;
};

class HtmlDocument {
public:
  // Never fails: any text is some document. Only the part of the text before elements nest
  // deeper than max_nesting is read: the parser's time grows with the square of the depth, and it
  // crashes on a few hundred thousand open elements, which one hostile page can hold.
  [[nodiscard]] static HtmlDocument parse(std::string_view html);

  static constexpr size_t max_nesting = 512;

  // How much of the text parse reads.
  [[nodiscard]] static size_t readable_length(std::string_view html);

  // Every element in document order; visit answers false to stop.
  void for_each_element(const std::function<bool(const HtmlElement&)>& visit) const;

  // Every element and text in document order: enter before an element's content, leave after
  // it, text for each text, white space and CDATA node.
  struct Walker {
    std::function<void(const HtmlElement&)> enter;
    std::function<void(const HtmlElement&)> leave;
    std::function<void(std::string_view)> text;
  };
  void walk(const Walker& walker) const;

private:
  struct OutputDeleter {
    void operator()(GumboInternalOutput* output) const;
  };
  HtmlDocument(std::unique_ptr<std::string> text, GumboInternalOutput* output)
      : text_(std::move(text)), output_(output) {}

  // The parser's tree points into its input, so the document keeps it where it is.
  std::unique_ptr<std::string> text_;
  std::unique_ptr<GumboInternalOutput, OutputDeleter> output_;
};

} // namespace tessalytack::html
