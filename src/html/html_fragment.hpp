// An HTML fragment, parsed as a browser parses content set into a body element, written back
// with each element seen first: it may change the element's attributes or drop it with all it
// holds. Comments stay; text is escaped as the HTML serialiser escapes it, except inside the
// elements whose text is raw (script, style and the like). Pure; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::html {

struct FragmentAttribute {
  std::string name;
  std::string value;
};

// Sees an element (lower-case tag name, its attributes as parsed, entities decoded) in document
// order before its content; answers false to leave the element out with its content.
using FragmentEdit = std::function<bool(std::string_view tag, std::vector<FragmentAttribute>& attributes)>;

// The fragment's content after the edits, without any wrapping element. Only what the parser
// reads of a deeply nested fragment is kept (HtmlDocument::max_nesting).
[[nodiscard]] std::string rewrite_html_fragment(std::string_view html, const FragmentEdit& edit);

// Takes the written fragment piece by piece, in order; the pieces together are what
// rewrite_html_fragment answers. A piece is only valid during the call.
using FragmentSink = std::function<void(std::string_view piece)>;

// rewrite_html_fragment without holding the whole result: for a fragment that grows large (a
// picture's data: address in an attribute) and goes straight into another text.
void write_html_fragment(std::string_view html, const FragmentEdit& edit, const FragmentSink& sink);

} // namespace tessalytack::html
