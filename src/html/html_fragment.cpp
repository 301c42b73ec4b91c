/*
 * Parses an HTML fragment, lets a callback change or drop each element, and writes the remaining
 * tree back as text. Both public functions run the same serialise step: one collects the whole
 * result in a string, the other passes a buffer to a sink as it fills. The tree is walked depth
 * first on an explicit stack, so an element's start tag, content and end tag come out in order.
 */
#include "html/html_fragment.hpp"

#include "html/html_document.hpp"
#include "html/html_escape.hpp"

#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace tessalytack::html {
namespace {

struct OutputFree {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// A template has its own node type but keeps its attributes and children in v.element like other
// elements, so both can be walked alike.
bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

// An unknown tag has no standard name, so its name is cut from the source text and lowered: My-Tag
// gives my-tag. That source piece points into the parsed text, which must still exist.
std::string tag_of(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(element.tag);
  GumboStringPiece name = element.original_tag;
  gumbo_tag_from_original_text(&name);
  std::string text(name.data, name.length);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c | 0x20);
  return text;
}

bool is_void(std::string_view tag) {
  static constexpr std::string_view names[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",       "img",     "input", "keygen",
                                               "link",  "meta",  "param",    "source",  "track", "wbr"};
  return std::ranges::find(names, tag) != std::end(names);
}

bool holds_raw_text(std::string_view tag) {
  static constexpr std::string_view names[] = {"style",   "script",   "xmp",       "iframe",
                                               "noembed", "noframes", "plaintext", "noscript"};
  return std::ranges::find(names, tag) != std::end(names);
}

// Writes into `out`; with a sink, hands `out` over whenever it holds more than a flush's worth
// and empties it, so it stays small.
void serialise(std::string_view html, const FragmentEdit& edit, std::string& out, const FragmentSink* sink) {
  // The tree points into this copy, so it is declared before output and destroyed after it.
  const std::string text(html.substr(0, HtmlDocument::readable_length(html)));
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  const std::unique_ptr<GumboOutput, OutputFree> output(gumbo_parse_with_options(&options, text.data(), text.size()));
  constexpr std::size_t kFlushAt = 64 * 1024;
  // Does nothing without a sink. The size is checked once per step, so one long attribute can make
  // a piece far larger than 64 KiB.
  const auto flush = [&](bool always) {
    if (sink && (always || out.size() >= kFlushAt)) {
      (*sink)(out);
      out.clear();
    }
  };
  if (!sink)
    out.reserve(text.size());
  // The fragment's nodes are the children of the root element the parser puts around them.
  struct Open {
    const GumboNode* node;
    unsigned next;
    std::string tag;
  };
  // A loop with its own stack: hostile pages nest deeply.
  std::vector<Open> stack{{output->root, 0, "body"}};
  while (!stack.empty()) {
    flush(false);
    // This reference dies when the stack grows or shrinks, so nothing may use it after the push or
    // pop.
    Open& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    // The bottom entry is the parser's own root, which gets no end tag.
    if (top.next == children.length) {
      if (stack.size() > 1)
        out += "</" + top.tag + ">";
      stack.pop_back();
      continue;
    }
    // Advances before the child is handled, so a dropped or void child is not met again.
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      if (holds_raw_text(top.tag))
        out += child->v.text.text;
      else
        append_html_escaped(out, child->v.text.text);
      continue;
    case GUMBO_NODE_COMMENT:
      out += "<!--";
      out += child->v.text.text;
      out += "-->";
      continue;
    default:
      break;
    }
    if (!is_element(child))
      continue;
    const GumboElement& element = child->v.element;
    std::string tag = tag_of(element);
    std::vector<FragmentAttribute> attributes;
    attributes.reserve(element.attributes.length);
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* each = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      attributes.push_back({each->name, each->value});
    }
    // A dropped element is never pushed, so edit does not see its descendants either.
    if (!edit(tag, attributes))
      continue;
    out += '<';
    out += tag;
    for (const FragmentAttribute& attribute : attributes) {
      out += ' ';
      out += attribute.name;
      out += "=\"";
      append_html_escaped(out, attribute.value, EscapeFor::attribute);
      out += '"';
    }
    out += '>';
    if (!is_void(tag))
      stack.push_back({child, 0, std::move(tag)});
  }
  // Hands over what is left below the threshold; an empty fragment still gives the sink one empty
  // piece.
  flush(true);
}

} // namespace

std::string rewrite_html_fragment(std::string_view html, const FragmentEdit& edit) {
  std::string out;
  serialise(html, edit, out, nullptr);
  return out;
}

void write_html_fragment(std::string_view html, const FragmentEdit& edit, const FragmentSink& sink) {
  std::string buffer;
  serialise(html, edit, buffer, &sink);
}

} // namespace tessalytack::html
