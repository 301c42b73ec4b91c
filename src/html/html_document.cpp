#include "html/html_document.hpp"

#include "url/percent_encode.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace tessalytack::html {

namespace {

const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Elements that never stay open around what follows them: void ones, and those the parser
// closes by itself when a sibling starts.
bool leaves_nothing_open(std::string_view name) {
  static constexpr std::string_view names[] = {
      "area",  "base",  "br", "col", "embed", "hr",       "img",     "input",    "link", "meta", "param", "source",
      "track", "wbr",   "p",  "li",  "dt",    "dd",       "option",  "optgroup", "tr",   "td",   "th",    "tbody",
      "thead", "tfoot", "rb", "rt",  "rp",    "colgroup", "caption", "html",     "head", "body"};
  return std::ranges::find(names, name) != std::end(names);
}

// Where an estimate of the open elements first passes the limit: start tags open, end tags close,
// comments and the raw text of script, style, textarea and title are passed over. An estimate is
// enough, because it only decides where a pathological page stops being read.
size_t nesting_bounded_length(std::string_view html, size_t limit) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    const size_t tag = at;
    ++at;
    if (html.substr(tag).starts_with("<!--")) {
      const size_t end = html.find("-->", tag + 4);
      at = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const bool closing = at < html.size() && html[at] == '/';
    if (closing)
      ++at;
    if (at >= html.size() || !is_ascii_letter(html[at]))
      continue;
    std::string name;
    while (at < html.size() && (is_ascii_letter(html[at]) || (html[at] >= '0' && html[at] <= '9'))) {
      name.push_back(static_cast<char>(html[at] | 0x20));
      ++at;
    }
    if (closing) {
      depth -= depth > 0 ? 1 : 0;
      continue;
    }
    const size_t close = html.find('>', at);
    if (close == std::string_view::npos)
      break;
    const bool self_closed = html[close - 1] == '/';
    at = close + 1;
    if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      const size_t end = html.find("</", at);
      at = end == std::string_view::npos ? html.size() : end;
      continue;
    }
    if (self_closed || leaves_nothing_open(name))
      continue;
    if (++depth > limit)
      return tag;
  }
  return html.size();
}

// The parser decodes a numeric character reference with more digits than fit its counter into
// bytes that are not UTF-8 (it wraps around instead of reading a value past U+10FFFF as U+FFFD).
// Every text and attribute value it decoded is made valid UTF-8 here, in the parser's own memory,
// so no reader of the tree hands such bytes on.
void repair_text(const GumboOptions& options, const char*& text) {
  if (url::is_valid_utf8(text))
    return;
  std::string repaired;
  url::append_utf8_repaired(repaired, text);
  auto* copy = static_cast<char*>(options.allocator(options.userdata, repaired.size() + 1));
  std::memcpy(copy, repaired.c_str(), repaired.size() + 1);
  options.deallocator(options.userdata, const_cast<char*>(text));
  text = copy;
}

void repair_decoded_texts(const GumboOptions& options, GumboNode* document) {
  std::vector<GumboNode*> stack{document};
  while (!stack.empty()) {
    GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_DOCUMENT || is_element(node)) {
      const GumboVector& children = children_of(node);
      for (unsigned i = 0; i < children.length; ++i)
        stack.push_back(static_cast<GumboNode*>(children.data[i]));
      if (node->type == GUMBO_NODE_DOCUMENT)
        continue;
      const GumboVector& attributes = node->v.element.attributes;
      for (unsigned i = 0; i < attributes.length; ++i)
        repair_text(options, static_cast<GumboAttribute*>(attributes.data[i])->value);
    } else {
      repair_text(options, node->v.text.text);
    }
  }
}

} // namespace

std::string_view HtmlElement::tag_name() const {
  const GumboElement& element = node_->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN)
    return gumbo_normalized_tagname(element.tag);
  // Unknown tags keep their source text; the tokenizer has lower-cased the name in it.
  GumboStringPiece name = element.original_tag;
  gumbo_tag_from_original_text(&name);
  return {name.data, name.length};
}

std::optional<std::string_view> HtmlElement::attribute(std::string_view name) const {
  const GumboVector& attributes = node_->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* each = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (name == each->name)
      return std::string_view(each->value);
  }
  return std::nullopt;
}

std::string HtmlElement::text_content() const {
  std::string text;
  // A loop with its own stack: hostile pages nest deeply.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{node_, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector& children = node->v.element.children;
    if (next == children.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[next++]);
    if (is_element(child))
      stack.emplace_back(child, 0);
    else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA)
      text += child->v.text.text;
  }
  return text;
}

std::optional<HtmlElement> HtmlElement::parent() const {
  const GumboNode* parent = node_->parent;
  if (parent == nullptr || !is_element(parent))
    return std::nullopt;
  return HtmlElement(parent);
}

void HtmlDocument::OutputDeleter::operator()(GumboInternalOutput* output) const {
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

size_t HtmlDocument::readable_length(std::string_view html) { return nesting_bounded_length(html, max_nesting); }

HtmlDocument HtmlDocument::parse(std::string_view html) {
  auto text = std::make_unique<std::string>(html.substr(0, readable_length(html)));
  GumboOptions options = kGumboDefaultOptions;
  // The parse errors are never read; keeping them would only cost memory on broken pages.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, text->data(), text->size());
  repair_decoded_texts(options, output->document);
  return HtmlDocument(std::move(text), output);
}

void HtmlDocument::for_each_element(const std::function<bool(const HtmlElement&)>& visit) const {
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{output_->document, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector& children = children_of(node);
    if (next == children.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[next++]);
    if (!is_element(child))
      continue;
    if (!visit(HtmlElement(child)))
      return;
    stack.emplace_back(child, 0);
  }
}

void HtmlDocument::walk(const Walker& walker) const {
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{output_->document, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector& children = children_of(node);
    if (next == children.length) {
      if (node != output_->document)
        walker.leave(HtmlElement(node));
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[next++]);
    if (is_element(child)) {
      walker.enter(HtmlElement(child));
      stack.emplace_back(child, 0);
    } else if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
               child->type == GUMBO_NODE_CDATA) {
      walker.text(child->v.text.text);
    }
  }
}

} // namespace tessalytack::html
