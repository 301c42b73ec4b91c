/*
 * Turns the text of an RSS, RDF, Atom or JSON feed into one FeedDocument. For XML, read_xml_feed
 * parses the text in place and picks read_rss or read_atom by the root element; these fill the
 * feed's own fields and pass the item and entry elements to rss_entry and atom_entry. JSON takes a
 * shorter path through read_json_feed and json_entry. The XML readers share a Reader, which
 * carries the document's address, the entry limit and the result, while a Scope handed down from
 * element to element carries the xml:base in force. The first usable value of a single-valued
 * field is normally kept, and weaker sources are merged in after an element's children have been
 * read. An entry's id is settled last, because made_entry_id may need its links, texts and dates.
 */
#include "feeds/feed_document.hpp"

#include "feeds/feed_dates.hpp"
#include "html/charset.hpp"
#include "html/html_escape.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace tessalytack::feeds {

namespace {

// The vocabularies a feed mixes; each element is matched by vocabulary and local name.
enum class Ns { none, rss, atom, atom03, rdf, dc, dcterms, content, media, xhtml, other };

// Works on ASCII letters alone and ignores the locale, so the bytes of a multi-byte UTF-8
// character pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares a namespace URI without regard to letter case, surrounding blanks or closing slashes
// and hashes, because feeds write the same vocabulary in all these ways: a URI ending in "1.1/"
// and one ending in "1.1" give the same Ns.
Ns ns_for_uri(std::string_view uri) {
  std::string key(values::trim_white_space(uri));
  std::ranges::transform(key, key.begin(), ascii_lower);
  while (key.ends_with('/') || key.ends_with('#'))
    key.pop_back();
  struct Known {
    std::string_view uri;
    Ns ns;
  };
  // The key has been normalised before the search, so an entry added here must be in lower case
  // and must not end in a slash or hash; otherwise it can never match.
  static constexpr std::array<Known, 15> known{{
      {"", Ns::none},
      {"http://purl.org/rss/1.0", Ns::rss},
      {"http://my.netscape.com/rdf/simple/0.9", Ns::rss},
      {"http://backend.userland.com/rss2", Ns::rss},
      {"http://backend.userland.com/rss", Ns::rss},
      {"http://blogs.law.harvard.edu/tech/rss", Ns::rss},
      {"http://www.w3.org/2005/atom", Ns::atom},
      {"http://purl.org/atom/ns", Ns::atom03},
      {"http://www.w3.org/1999/02/22-rdf-syntax-ns", Ns::rdf},
      {"http://purl.org/dc/elements/1.1", Ns::dc},
      {"http://purl.org/dc/terms", Ns::dcterms},
      {"http://purl.org/rss/1.0/modules/content", Ns::content},
      {"http://search.yahoo.com/mrss", Ns::media},
      {"http://tools.search.yahoo.com/mrss", Ns::media},
      {"http://www.w3.org/1999/xhtml", Ns::xhtml},
  }};
  for (const Known& each : known)
    if (key == each.uri)
      return each.ns;
  return Ns::other;
}

// Feeds often use the usual prefixes without declaring them.
Ns ns_for_undeclared_prefix(std::string_view prefix) {
  struct Usual {
    std::string_view prefix;
    Ns ns;
  };
  static constexpr std::array<Usual, 8> usual{{{"", Ns::none},
                                               {"dc", Ns::dc},
                                               {"dcterms", Ns::dcterms},
                                               {"content", Ns::content},
                                               {"media", Ns::media},
                                               {"atom", Ns::atom},
                                               {"rdf", Ns::rdf},
                                               {"xhtml", Ns::xhtml}}};
  for (const Usual& each : usual)
    if (prefix == each.prefix)
      return each.ns;
  return Ns::other;
}

// The part after the first colon, so "media:thumbnail" gives "thumbnail" and "title" gives itself.
// The view points into the parsed document and is valid no longer than that.
std::string_view local_name(pugi::xml_node node) {
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Finds an element's vocabulary by walking outwards to the nearest declaration of its prefix.
// Nothing is cached, so a call costs up to the depth of the element.
Ns ns_of(pugi::xml_node node) {
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // The nearest declaration decides even when its URI is unknown: a "dc" prefix bound to some
  // foreign URI gives Ns::other and does not fall through to the usual meaning of "dc". The walk
  // ends at the document node, which is not an element.
  for (pugi::xml_node at = node; at && at.type() == pugi::node_element; at = at.parent())
    if (const pugi::xml_attribute declared = at.attribute(attribute.c_str()))
      return ns_for_uri(declared.value());
  return ns_for_undeclared_prefix(prefix);
}

// The name is compared first because it is cheap; the walk through the ancestors runs only when
// the name fits.
bool is(pugi::xml_node node, Ns ns, std::string_view local) { return local_name(node) == local && ns_of(node) == ns; }

// A missing attribute and an empty one look the same here, since pugixml gives an empty value for
// both. Where the difference matters, as for rel and src, the callers ask the node itself.
std::string_view attribute(pugi::xml_node node, const char* name) { return node.attribute(name).value(); }

// Blank text counts as missing, but text that is kept keeps its surrounding white space too;
// callers that need it trimmed do that themselves.
std::optional<std::string> present(std::string_view text) {
  if (values::trim_white_space(text).empty())
    return std::nullopt;
  return std::string(text);
}

// Lets pugixml's print append to a string in as many pieces as it likes. It holds a reference, so
// the target string must outlive the writer.
struct StringWriter : pugi::xml_writer {
  std::string& out;
  explicit StringWriter(std::string& target) : out(target) {}
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The markup inside an element: its text as markup, CDATA as it stands, child elements
// serialised.
std::string inner_markup(pugi::xml_node node) {
  std::string out;
  StringWriter writer(out);
  for (pugi::xml_node child : node.children()) {
    // The parser has already decoded the entities in ordinary text, so a less-than sign that was
    // written escaped is now a bare one and must be escaped again to stay text. CDATA in a feed
    // usually holds ready markup, and escaping it would show its tags to the reader.
    if (child.type() == pugi::node_pcdata)
      html::append_html_escaped(out, child.value());
    else if (child.type() == pugi::node_cdata)
      out += child.value();
    else if (child.type() == pugi::node_element)
      child.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
  }
  return out;
}

// An element's text: its text and CDATA children; an element that (wrongly) holds markup gives
// that markup.
std::string text_of(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    // The first child element drops the text gathered so far and starts again over all the
    // children, so text standing before that element is not lost: it comes back, escaped, as part
    // of the markup.
    if (child.type() == pugi::node_element)
      return inner_markup(node);
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      out += child.value();
  }
  return out;
}

// The xml:base in force below an element, resolved along the way.
using Scope = std::optional<url::Url>;

// An empty Scope means that no xml:base has been declared, which is not the same as the document's
// address being the base. That address serves only to resolve the outermost xml:base: in a
// document at /blog/feed.xml, "/a/" gives /a/, and "b/" inside it gives /a/b/. A missing or
// unusable declaration leaves the outer scope in force.
Scope scope_below(const Scope& outer, pugi::xml_node node, const url::Url& document_base) {
  const std::string_view declared = attribute(node, "xml:base");
  if (declared.empty())
    return outer;
  auto resolved = url::Url::parse(values::trim_white_space(declared), outer ? &*outer : &document_base);
  if (!resolved)
    return outer;
  return std::move(*resolved);
}

// A relative address resolved where an xml:base says how; else left as written.
std::string resolved(const Scope& scope, std::string_view href) {
  // Without a scope "/post/1" comes back as "/post/1", not resolved against the document's
  // address. An address that does not parse is returned trimmed instead of being dropped.
  const std::string_view trimmed = values::trim_white_space(href);
  if (!scope || trimmed.empty())
    return std::string(trimmed);
  auto address = url::Url::parse(trimmed, &*scope);
  return address ? address->href() : std::string(trimmed);
}

// The nearest xml:lang decides. When it is blank the answer is none and the search does not go on
// outwards, so a blank attribute cancels the language of an outer element.
std::optional<std::string> language_in_scope(pugi::xml_node node) {
  for (pugi::xml_node at = node; at && at.type() == pugi::node_element; at = at.parent())
    if (const pugi::xml_attribute lang = at.attribute("xml:lang"))
      return present(lang.value());
  return std::nullopt;
}

// The whole text must be one unsigned 32-bit number: " 60 " gives 60, while "60 min", "-1", blank
// text and 4294967296 give none.
std::optional<std::uint32_t> ttl_of(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty())
    return std::nullopt;
  return value;
}

// Fills a field once; later elements do not replace a date already there. A date that
// parse_feed_date cannot read leaves the field empty, so the next element that shares the field
// still gets its chance.
void set_date(std::optional<values::UtcTime>& field, pugi::xml_node node) {
  if (!field)
    field = parse_feed_date(text_of(node));
}

// "someone@example.com (Some One)" and "Some One (someone@example.com)" both name Some One; any
// other text is the name itself.
std::optional<std::string> rss_person_name(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  if (trimmed.ends_with(')')) {
    const size_t open = trimmed.find(" (");
    if (open != std::string_view::npos) {
      const std::string_view outside = trimmed.substr(0, open);
      // Skips the two characters of " (" and leaves out the closing bracket, three in all. In "a@b
      // (Al)" the size is 8 and open is 3, so two characters from index 5 remain: "Al".
      const std::string_view inside = trimmed.substr(open + 2, trimmed.size() - open - 3);
      // The half without the address is the name. When neither half holds an "@", as in "Al
      // (Editor)", the whole text is kept by the last line.
      if (outside.find('@') != std::string_view::npos)
        return present(inside);
      if (inside.find('@') != std::string_view::npos)
        return present(outside);
    }
  }
  return present(trimmed);
}

// A media:content element and the media:thumbnail elements inside it.
MediaContent media_content(pugi::xml_node node, const Scope& scope) {
  MediaContent content;
  if (const std::string_view address = attribute(node, "url"); !values::trim_white_space(address).empty())
    content.address = resolved(scope, address);
  // A declared type is more exact than the medium and wins: type "image/png" with medium "image"
  // stays "image/png". Media other than images get no type from their medium.
  if (const std::string_view type = values::trim_white_space(attribute(node, "type")); !type.empty())
    content.media_type = std::string(type);
  else if (attribute(node, "medium") == "image")
    // The medium names only the top-level type; a media type without a subtype is no media type.
    content.media_type = "image/*";
  return content;
}

// A blank url adds nothing, so the list holds no empty addresses.
void add_thumbnail(MediaObject& media, pugi::xml_node node, const Scope& scope) {
  if (const std::string_view address = attribute(node, "url"); !values::trim_white_space(address).empty())
    media.thumbnails.push_back(resolved(scope, address));
}

// Gives one MediaObject for a whole media:group, or one for a content or thumbnail element
// standing alone. Thumbnails nested in a content element are lifted into the object's own list, so
// a reader of the result does not have to know where they stood.
MediaObject media_object(pugi::xml_node node, const Scope& scope) {
  MediaObject media;
  // Names other than content and thumbnail are passed over, which also means that a group inside a
  // group is not opened.
  const auto add = [&](pugi::xml_node element) {
    const std::string_view name = local_name(element);
    if (name == "content")
      media.contents.push_back(media_content(element, scope));
    else if (name == "thumbnail")
      add_thumbnail(media, element, scope);
  };
  if (local_name(node) == "group") {
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element && ns_of(child) == Ns::media) {
        add(child);
        // The lambda has added the content element itself; its thumbnails lie one level deeper and
        // need a pass of their own.
        if (local_name(child) == "content")
          for (pugi::xml_node inner : child.children())
            if (inner.type() == pugi::node_element && is(inner, Ns::media, "thumbnail"))
              add_thumbnail(media, inner, scope);
      }
  } else {
    add(node);
    if (local_name(node) == "content")
      for (pugi::xml_node inner : node.children())
        if (inner.type() == pugi::node_element && is(inner, Ns::media, "thumbnail"))
          add_thumbnail(media, inner, scope);
  }
  return media;
}

// Gives none for anything that is not whole base64, so that callers can fall back to the text as
// written.
std::optional<std::string> base64_decoded(std::string_view text) {
  std::string packed;
  // Feeds break base64 over several lines, and EVP_DecodeBlock does not accept line breaks between
  // groups, so white space is taken out first.
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      packed.push_back(c);
  if (packed.empty() || packed.size() % 4 != 0)
    return std::nullopt;
  // Four characters decode to three bytes, which makes this the full size before padding is taken
  // off.
  std::string out(packed.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
  if (length < 0)
    return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these must be cut off by hand: "TQ=="
  // reports 3 bytes, has 2 of padding, and leaves the single byte "M".
  const size_t padding = packed.ends_with("==") ? 2 : packed.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(length) - padding);
  // Decoded bytes are not checked by the XML reader: what is not UTF-8 becomes U+FFFD here.
  return html::decode_bytes(out, html::Encoding::utf8());
}

// The title a Media RSS element gives an entry that has none of its own: the first media:title of
// the entry, its media groups or its media contents.
std::optional<TextConstruct> media_title(pugi::xml_node entry) {
  for (pugi::xml_node child : entry.children()) {
    if (child.type() != pugi::node_element || ns_of(child) != Ns::media)
      continue;
    // Document order decides between a title of the entry itself and one inside a group or content
    // element, and the search goes just one level into those.
    const std::string_view name = local_name(child);
    pugi::xml_node title;
    if (name == "title")
      title = child;
    else if (name == "group" || name == "content")
      for (pugi::xml_node inner : child.children())
        if (inner.type() == pugi::node_element && local_name(inner) == "title" && ns_of(inner) == Ns::media) {
          title = inner;
          break;
        }
    // The first title found ends the search. Its text is taken as plain unless the type is exactly
    // "html".
    if (title)
      return TextConstruct{text_of(title), attribute(title, "type") == "html" ? "text/html" : "text/plain"};
  }
  return std::nullopt;
}

// Atom 1.0 carries base64 only in a content element; its titles, subtitles and summaries are
// text whatever type they name, so that a short title such as "News" is not decoded into garbage.
enum class AtomElement : std::uint8_t { Text, Content };

// An Atom text construct. Atom 1.0 names the markup text, html or xhtml; Atom 0.3 names a media
// type and a mode (escaped, xml or base64), where xml is the mode when none is named.
TextConstruct atom_text(pugi::xml_node node, bool atom03, AtomElement element) {
  // The type is trimmed and put in lower case before the tests, so "HTML" and "html" are treated
  // alike; the mode is compared as it is written.
  std::string type(values::trim_white_space(attribute(node, "type")));
  std::ranges::transform(type, type.begin(), ascii_lower);
  // Atom wraps xhtml in a single div that is not part of the content, so a lone div is peeled off.
  // A different single element, or several elements side by side, is kept whole.
  const auto xhtml_markup = [&] {
    pugi::xml_node only;
    int elements = 0;
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) {
        only = child;
        ++elements;
      }
    return elements == 1 && local_name(only) == "div" ? inner_markup(only) : inner_markup(node);
  };
  const std::string_view mode = attribute(node, "mode");
  // Plain text that holds elements in the default mode is inline XML, not text with its tags.
  const bool plain = type.empty() || type == "text" || type == "text/plain";
  // A mode of xml is enough whatever the type says. Without a mode the type must be plain and a
  // child element must be present; "text/html" without a mode is therefore not inline XML and ends
  // at the last return as text of that type.
  const bool inline_xml =
      atom03 && (mode == "xml" || (mode.empty() && plain && node.find_child([](pugi::xml_node child) {
                   return child.type() == pugi::node_element;
                 })));
  if (type == "xhtml" || type == "application/xhtml+xml" || inline_xml)
    return {xhtml_markup(), "application/xhtml+xml"};
  // When the decoding fails, control goes on to the tests below and the text is kept as it was
  // written.
  if (atom03 && mode == "base64")
    if (auto decoded = base64_decoded(text_of(node)))
      return {std::move(*decoded), type.empty() || type == "text" ? std::string("text/plain") : type};
  if (type == "html")
    return {text_of(node), "text/html"};
  if (type.empty() || type == "text")
    return {text_of(node), "text/plain"};
  // Content of any other media type that is neither text nor XML is base64, as Atom 0.3 content
  // is in its base64 mode.
  const bool textual = type.starts_with("text/") || type.ends_with("+xml") || type.ends_with("/xml");
  // Atom 1.0 only, since Atom 0.3 says through its mode whether text is encoded. A title with an
  // unknown type such as "news" is plain text, while a content element with such a type is tried
  // as base64.
  if (!atom03 && !textual) {
    if (element == AtomElement::Text)
      return {text_of(node), "text/plain"};
    if (auto decoded = base64_decoded(text_of(node)))
      return {std::move(*decoded), "text/html"};
  }
  // Reached by textual media types, by the remaining Atom 0.3 types, and by content that turned
  // out not to be base64; all keep their declared type.
  return {text_of(node), type};
}

// The state of one XML read. The base is a reference to the caller's address, so a Reader must not
// outlive the call that made it; the limit applies to all entries of the document together.
struct Reader {
  const url::Url& document_base;
  std::size_t max_entries;
  FeedDocument document;
};

// The rel stays unset, which made_entry_id reads as an alternate link. A blank link adds nothing,
// so that rss_entry can still let the guid stand in for it.
void add_rss_link(std::vector<FeedLink>& links, pugi::xml_node node, const Scope& scope) {
  if (auto href = present(text_of(node)))
    links.push_back({resolved(scope, *href), std::nullopt, std::nullopt});
}

// The link's own xml:base, if it has one, applies to its href, hence the scope taken from the link
// element itself. A link without an address is dropped.
void add_atom_link(std::vector<FeedLink>& links, pugi::xml_node node, const Scope& outer, const url::Url& base) {
  const Scope scope = scope_below(outer, node, base);
  const std::string_view href = attribute(node, "href");
  if (values::trim_white_space(href).empty())
    return;
  FeedLink link{resolved(scope, href), std::nullopt, std::nullopt};
  if (const pugi::xml_attribute rel = node.attribute("rel"))
    link.rel = std::string(values::trim_white_space(rel.value()));
  if (const std::string_view type = values::trim_white_space(attribute(node, "type")); !type.empty())
    link.media_type = std::string(type);
  links.push_back(std::move(link));
}

// Reads an item in one pass. RSS fields go straight into the entry, while substitutes such as
// Dublin Core dates, Atom links and Media RSS titles are held back or looked up after the loop, so
// the outcome does not hang on whether they stand before or after the element they replace. The
// caller sets the position.
FeedEntry rss_entry(pugi::xml_node item, const Scope& outer, const url::Url& base) {
  FeedEntry entry;
  const Scope scope = scope_below(outer, item, base);
  if (scope)
    entry.base = scope->href();
  std::optional<std::string> guid;
  bool guid_is_link = false;
  std::optional<std::string> about;
  // Looked up by its literal prefix, unlike the child elements, which are matched by namespace.
  if (const pugi::xml_attribute rdf_about = item.attribute("rdf:about"))
    about = present(rdf_about.value());
  std::vector<FeedLink> atom_links;
  std::optional<std::string> dc_identifier;
  // Shared by dc:date, dcterms:issued, dcterms:created and atom:published. The first readable one
  // is kept, and it counts only when pubDate gave no date.
  std::optional<values::UtcTime> dc_date;
  for (pugi::xml_node child : item.children()) {
    if (child.type() != pugi::node_element)
      continue;
    const Ns ns = ns_of(child);
    const std::string_view name = local_name(child);
    if (ns == Ns::none || ns == Ns::rss) {
      if (name == "title" && !entry.title)
        entry.title = TextConstruct{text_of(child), "text/html"};
      else if (name == "link")
        add_rss_link(entry.links, child, scope);
      else if (name == "description" && !entry.summary)
        entry.summary = TextConstruct{text_of(child), "text/html"};
      else if (name == "guid" && !guid) {
        // A blank guid leaves the variable unset, so a later guid element is still considered,
        // together with its own isPermaLink.
        guid = present(text_of(child));
        // RSS takes a guid for a permanent link unless told otherwise, so a missing attribute
        // counts as true.
        guid_is_link = attribute(child, "isPermaLink") != "false";
      } else if (name == "author")
        entry.authors.push_back({rss_person_name(text_of(child))});
      else if (name == "pubDate")
        set_date(entry.published, child);
      else if (name == "enclosure") {
        if (const std::string_view address = attribute(child, "url"); !values::trim_white_space(address).empty()) {
          FeedLink link{resolved(scope, address), std::string("enclosure"), std::nullopt};
          if (const std::string_view type = values::trim_white_space(attribute(child, "type")); !type.empty())
            link.media_type = std::string(type);
          entry.links.push_back(std::move(link));
        }
      }
    } else if (ns == Ns::content && name == "encoded" && !entry.content) {
      entry.content = EntryContent{text_of(child), "text/html"};
    } else if (ns == Ns::xhtml && name == "body" && !entry.content) {
      // The body holds real elements instead of escaped text, so they are serialised. It competes
      // with content:encoded, and whichever comes first in the item is kept.
      entry.content = EntryContent{inner_markup(child), "application/xhtml+xml"};
    } else if (ns == Ns::dc) {
      // Creators join the names from author elements in document order. A dc:title or
      // dc:description fills its field only while that is empty, so against the RSS element of the
      // same name the earlier one wins.
      if (name == "creator")
        entry.authors.push_back({present(text_of(child))});
      else if (name == "date")
        set_date(dc_date, child);
      else if (name == "title" && !entry.title)
        entry.title = TextConstruct{text_of(child), "text/html"};
      else if (name == "description" && !entry.summary)
        entry.summary = TextConstruct{text_of(child), "text/plain"};
      else if (name == "identifier" && !dc_identifier)
        dc_identifier = present(text_of(child));
    } else if (ns == Ns::dcterms) {
      if (name == "modified")
        set_date(entry.updated, child);
      else if (name == "issued" || name == "created")
        set_date(dc_date, child);
    } else if (ns == Ns::atom) {
      if (name == "link")
        add_atom_link(atom_links, child, scope, base);
      else if (name == "updated")
        set_date(entry.updated, child);
      else if (name == "published")
        set_date(dc_date, child);
    } else if (ns == Ns::media && (name == "group" || name == "content" || name == "thumbnail")) {
      entry.media.push_back(media_object(child, scope));
    }
  }
  // From here on the substitutes are merged; made_entry_id below may read everything these steps
  // change.
  if (!entry.published)
    entry.published = dc_date;
  if (!entry.title)
    entry.title = media_title(item);
  // A guid that is a permanent link stands for the item's link when it has none.
  if (guid && guid_is_link && entry.links.empty())
    entry.links.push_back({resolved(scope, *guid), std::nullopt, std::nullopt});
  // Added only after the guid has been tried: an Atom link, which may just name the feed itself,
  // would otherwise have made the list non-empty and kept the guid from becoming the item's link.
  std::ranges::move(atom_links, std::back_inserter(entry.links));
  // The publisher's own identifiers come first, guid before rdf:about before dc:identifier. An id
  // is made from the finished entry only when all three are missing.
  if (guid)
    entry.id = *guid;
  else if (about)
    entry.id = *about;
  else if (dc_identifier)
    entry.id = *dc_identifier;
  else
    entry.id = made_entry_id(entry);
  return entry;
}

// The Atom counterpart of rss_entry, with the same single pass and late merging. The version is
// decided once for the document and handed in, because it changes how atom_text reads types and
// modes.
FeedEntry atom_entry(pugi::xml_node node, const Scope& outer, const url::Url& base, bool atom03,
                     const std::vector<FeedPerson>& feed_authors) {
  FeedEntry entry;
  const Scope scope = scope_below(outer, node, base);
  if (scope)
    entry.base = scope->href();
  std::optional<std::string> id;
  std::optional<values::UtcTime> issued;
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element)
      continue;
    const Ns ns = ns_of(child);
    const std::string_view name = local_name(child);
    if (ns == Ns::atom || ns == Ns::atom03 || ns == Ns::none) {
      if (name == "id" && !id)
        id = present(text_of(child));
      else if (name == "title" && !entry.title)
        entry.title = atom_text(child, atom03, AtomElement::Text);
      else if (name == "link")
        add_atom_link(entry.links, child, scope, base);
      else if (name == "summary" && !entry.summary)
        entry.summary = atom_text(child, atom03, AtomElement::Text);
      else if (name == "content" && !entry.content) {
        const TextConstruct text = atom_text(child, atom03, AtomElement::Content);
        // Content that lives elsewhere (src) has no body here.
        if (child.attribute("src"))
          entry.content = EntryContent{std::nullopt, text.media_type};
        else
          entry.content = EntryContent{text.content, text.media_type};
      } else if (name == "author") {
        // An author gives one person for each name element. A blank name still gives a person,
        // without a name, and that is enough to keep the feed's authors from being inherited.
        for (pugi::xml_node part : child.children())
          if (part.type() == pugi::node_element && local_name(part) == "name")
            entry.authors.push_back({present(text_of(part))});
      } else if (name == "published" || name == "issued")
        set_date(name == "published" ? entry.published : issued, child);
      else if (name == "updated" || name == "modified")
        set_date(entry.updated, child);
      else if (name == "created")
        set_date(issued, child);
    } else if (ns == Ns::media && (name == "group" || name == "content" || name == "thumbnail")) {
      entry.media.push_back(media_object(child, scope));
    } else if (ns == Ns::dc && name == "creator") {
      entry.authors.push_back({present(text_of(child))});
    }
  }
  if (!entry.published)
    entry.published = issued;
  if (!entry.title)
    entry.title = media_title(node);
  // An entry without authors has those of its feed.
  if (entry.authors.empty())
    entry.authors = feed_authors;
  // Comes last because a made id depends on the links, texts and dates gathered above.
  entry.id = id ? *id : made_entry_id(entry);
  return entry;
}

// Reads the channel's fields first and the items afterwards. Without a channel the feed fields
// stay empty, apart from a language declared on the root and, in RDF, the image; items directly
// under the root are still read.
void read_rss(Reader& reader, pugi::xml_node root, bool rdf) {
  FeedDocument& document = reader.document;
  const Scope root_scope = scope_below(std::nullopt, root, reader.document_base);
  pugi::xml_node channel;
  for (pugi::xml_node child : root.children())
    if (child.type() == pugi::node_element && local_name(child) == "channel") {
      channel = child;
      break;
    }
  const Scope scope = channel ? scope_below(root_scope, channel, reader.document_base) : root_scope;
  // Kept apart so that the channel's own language element wins even when it comes after
  // dc:language.
  std::optional<std::string> dc_language;
  // Used for the image inside a channel and for the one RDF puts beside it. The first url that is
  // not blank becomes the logo, and later images change nothing.
  const auto read_image = [&](pugi::xml_node image, const Scope& image_scope) {
    for (pugi::xml_node part : image.children())
      if (part.type() == pugi::node_element && local_name(part) == "url" && !document.logo)
        if (auto address = present(text_of(part)))
          document.logo = resolved(image_scope, *address);
  };
  if (channel)
    for (pugi::xml_node child : channel.children()) {
      if (child.type() != pugi::node_element)
        continue;
      const Ns ns = ns_of(child);
      const std::string_view name = local_name(child);
      if (ns == Ns::none || ns == Ns::rss) {
        if (name == "title" && !document.title)
          document.title = TextConstruct{text_of(child), "text/html"};
        else if (name == "link")
          add_rss_link(document.links, child, scope);
        else if (name == "description" && !document.description)
          document.description = TextConstruct{text_of(child), "text/html"};
        else if (name == "language" && !document.language)
          document.language = present(text_of(child));
        else if (name == "ttl" && !document.ttl)
          document.ttl = ttl_of(text_of(child));
        else if (name == "image")
          read_image(child, scope);
      } else if (ns == Ns::dc) {
        if (name == "language" && !dc_language)
          dc_language = present(text_of(child));
        else if (name == "title" && !document.title)
          document.title = TextConstruct{text_of(child), "text/html"};
        else if (name == "description" && !document.description)
          document.description = TextConstruct{text_of(child), "text/plain"};
      } else if (ns == Ns::atom && name == "link") {
        add_atom_link(document.links, child, scope, reader.document_base);
      }
    }
  if (!document.language)
    document.language = dc_language;
  // The last resort after language and dc:language: the nearest xml:lang from the channel
  // outwards.
  if (!document.language)
    document.language = language_in_scope(channel ? channel : root);

  const auto read_items = [&](pugi::xml_node parent, const Scope& items_scope) {
    for (pugi::xml_node child : parent.children()) {
      // Counts the entries of the whole document, so the limit holds over both calls below and not
      // for each of them.
      if (document.entries.size() >= reader.max_entries)
        return;
      if (child.type() == pugi::node_element && local_name(child) == "item") {
        const Ns ns = ns_of(child);
        if (ns == Ns::none || ns == Ns::rss) {
          document.entries.push_back(rss_entry(child, items_scope, reader.document_base));
          // Numbers the accepted items alone: three in the channel and two beside it get the
          // positions 0 to 4.
          document.entries.back().position = document.entries.size() - 1;
        }
      } else if (rdf && child.type() == pugi::node_element && local_name(child) == "image") {
        read_image(child, items_scope);
      }
    }
  };
  // RSS 2.0 keeps its items in the channel, RSS 1.0 beside it; broken feeds do either.
  if (channel)
    read_items(channel, scope);
  // The root's items are resolved without the channel's xml:base, since they stand outside it.
  read_items(root, root_scope);
}

// Goes over all of the feed's children before read_atom turns to the entries, so an author that
// stands after the entries is still inherited by them.
void read_atom_feed_fields(Reader& reader, pugi::xml_node feed, const Scope& scope, bool atom03,
                           std::vector<FeedPerson>& authors) {
  FeedDocument& document = reader.document;
  for (pugi::xml_node child : feed.children()) {
    if (child.type() != pugi::node_element)
      continue;
    const Ns ns = ns_of(child);
    // Extension elements can share a local name with Atom's, as media:title does, and must not
    // fill the feed's own title.
    if (ns != Ns::atom && ns != Ns::atom03 && ns != Ns::none)
      continue;
    const std::string_view name = local_name(child);
    if (name == "title" && !document.title)
      document.title = atom_text(child, atom03, AtomElement::Text);
    else if ((name == "subtitle" || name == "tagline") && !document.description)
      document.description = atom_text(child, atom03, AtomElement::Text);
    else if (name == "link")
      add_atom_link(document.links, child, scope, reader.document_base);
    else if ((name == "icon" && !document.icon) || (name == "logo" && !document.logo))
      // The element's own xml:base holds for its address.
      (name == "icon" ? document.icon : document.logo) =
          present(text_of(child))
              .transform([&, own = scope_below(scope, child, reader.document_base)](const std::string& text) {
                // Runs only for text that is not blank. A blank icon or logo leaves its field
                // empty, and a later element of the same name may fill it.
                return resolved(own, text);
              });
    else if (name == "author")
      for (pugi::xml_node part : child.children())
        if (part.type() == pugi::node_element && local_name(part) == "name")
          authors.push_back({present(text_of(part))});
  }
  document.language = language_in_scope(feed);
}

// Takes either a feed or a document whose root is a lone entry. Either the namespace or a version
// attribute of "0.3" marks the whole document as Atom 0.3.
void read_atom(Reader& reader, pugi::xml_node root, bool single_entry) {
  const bool atom03 = ns_of(root) == Ns::atom03 || attribute(root, "version") == "0.3";
  std::vector<FeedPerson> authors;
  if (single_entry) {
    // There is no feed around the entry, so no outer scope and no authors are passed on;
    // atom_entry applies the root's own xml:base itself.
    reader.document.entries.push_back(atom_entry(root, std::nullopt, reader.document_base, atom03, authors));
    return;
  }
  const Scope scope = scope_below(std::nullopt, root, reader.document_base);
  // Must come before the loop, which hands the collected authors to the entries.
  read_atom_feed_fields(reader, root, scope, atom03, authors);
  for (pugi::xml_node child : root.children()) {
    if (reader.document.entries.size() >= reader.max_entries)
      break;
    if (child.type() == pugi::node_element && local_name(child) == "entry") {
      const Ns ns = ns_of(child);
      if (ns == Ns::atom || ns == Ns::atom03 || ns == Ns::none) {
        reader.document.entries.push_back(atom_entry(child, scope, reader.document_base, atom03, authors));
        reader.document.entries.back().position = reader.document.entries.size() - 1;
      }
    }
  }
}

// FNV-1a over the parts, each followed by a zero byte; 64 bits written as hex.
class Digest {
public:
  // The zero byte marks where a part ends, so that "ab" followed by "c" and "a" followed by "bc"
  // give different digests.
  void add(std::string_view part) {
    for (const char c : part)
      step(static_cast<unsigned char>(c));
    step(0);
  }
  [[nodiscard]] std::string hex() const { return fmt::format("{:016x}", value_); }

private:
  // The exclusive-or comes before the multiplication, as FNV-1a requires, and the product wraps at
  // 64 bits. Changing the order or a constant changes the ids of all entries that depend on a
  // digest.
  void step(unsigned char byte) {
    value_ ^= byte;
    value_ *= 0x100000001b3ULL;
  }
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// A missing key, a null and a value of another type all give none, so a malformed member is
// ignored and does not fail the feed. Blank strings are returned as they are.
std::optional<std::string> json_string(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// Parsed without a base, so a relative address such as "/a.png" fails.
bool is_absolute(std::string_view address) { return url::Url::parse(values::trim_white_space(address)).has_value(); }

// Anything but an object is skipped; an object without a name still counts as a person.
void add_json_author(std::vector<FeedPerson>& authors, const nlohmann::json& author) {
  if (author.is_object())
    authors.push_back({json_string(author, "name")});
}

FeedEntry json_entry(const nlohmann::json& item) {
  FeedEntry entry;
  if (auto address = json_string(item, "url"))
    entry.links.push_back({*address, std::nullopt, std::nullopt});
  // Marked as related, so made_entry_id does not take the address of the page an item talks about
  // for the item's own.
  if (auto address = json_string(item, "external_url"))
    entry.links.push_back({*address, std::string("related"), std::nullopt});
  if (auto title = json_string(item, "title"))
    entry.title = TextConstruct{*title, "text/plain"};
  const auto html = json_string(item, "content_html");
  const auto text = json_string(item, "content_text");
  const auto summary = json_string(item, "summary");
  // The HTML form is preferred as content. The text form is then not lost: it becomes the summary
  // when the item has none of its own.
  if (html)
    entry.content = EntryContent{*html, "text/html"};
  else if (text)
    entry.content = EntryContent{*text, "text/plain"};
  if (summary)
    entry.summary = TextConstruct{*summary, "text/plain"};
  else if (html && text)
    entry.summary = TextConstruct{*text, "text/plain"};
  // The image and the banner share one MediaObject, as content and as thumbnail. Relative
  // addresses are dropped here, and an object that stays empty is not added.
  MediaObject media;
  if (auto image = json_string(item, "image"); image && is_absolute(*image))
    media.contents.push_back({*image, std::nullopt});
  if (auto banner = json_string(item, "banner_image"); banner && is_absolute(*banner))
    media.thumbnails.push_back(*banner);
  if (!media.contents.empty() || !media.thumbnails.empty())
    entry.media.push_back(std::move(media));
  if (auto date = json_string(item, "date_published"))
    entry.published = parse_feed_date(*date);
  if (auto date = json_string(item, "date_modified"))
    entry.updated = parse_feed_date(*date);
  if (const auto authors = item.find("authors"); authors != item.end() && authors->is_array())
    for (const nlohmann::json& author : *authors)
      add_json_author(entry.authors, author);
  // The older single author is consulted only when the authors list gave nobody.
  if (const auto author = item.find("author"); author != item.end() && entry.authors.empty())
    add_json_author(entry.authors, *author);
  if (const auto attachments = item.find("attachments"); attachments != item.end() && attachments->is_array())
    for (const nlohmann::json& attachment : *attachments)
      if (attachment.is_object())
        if (auto address = json_string(attachment, "url"))
          entry.links.push_back({*address, std::string("enclosure"), json_string(attachment, "mime_type")});
  const auto id = item.find("id");
  // Ids should be strings, but a number is accepted in its JSON spelling: 42 becomes "42". Other
  // types leave the id empty, and the check below then makes one.
  if (id != item.end() && id->is_string())
    entry.id = id->get<std::string>();
  else if (id != item.end() && id->is_number())
    entry.id = id->dump();
  if (values::trim_white_space(entry.id).empty())
    entry.id = made_entry_id(entry);
  return entry;
}

} // namespace

// Prefers the entry's link, as it stays the same when the text is edited. Without one the id is a
// digest of the content, so a change to the title, texts, dates or links gives the entry a new id.
std::string made_entry_id(const FeedEntry& entry) {
  // The first link without a rel or with rel "alternate" is the only one tried; if its address is
  // blank the digest is used.
  const auto link =
      std::ranges::find_if(entry.links, [](const FeedLink& each) { return !each.rel || *each.rel == "alternate"; });
  if (link != entry.links.end() && !values::trim_white_space(link->href).empty())
    return link->href;
  Digest digest;
  // A part is added for a missing field too, so a title without a summary and the same words as a
  // summary without a title do not give the same digest.
  digest.add(entry.title ? entry.title->content : "");
  digest.add(entry.summary ? entry.summary->content : "");
  digest.add(entry.content && entry.content->body ? *entry.content->body : "");
  digest.add(entry.published ? values::format_timestamp(*entry.published) : "");
  digest.add(entry.updated ? values::format_timestamp(*entry.updated) : "");
  for (const FeedLink& each : entry.links)
    digest.add(each.href);
  return "digest:" + digest.hex();
}

// Parses inside the caller's string, which is overwritten and of no further use as feed text. The
// result owns copies of what it needs, so it does not depend on the string or the parsed tree. The
// text must already be UTF-8, as no other encoding is detected here.
std::expected<FeedDocument, DocumentError> read_xml_feed(std::string& text, const url::Url& base,
                                                         std::size_t max_entries) {
  pugi::xml_document xml;
  // Without parse_doctype the document type declaration, internal subset included, is passed
  // over: no entity it declares is ever expanded, and pugixml reads nothing outside the text.
  constexpr unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol;
  const pugi::xml_parse_result result = xml.load_buffer_inplace(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result)
    return std::unexpected(DocumentError::unparsable);
  const pugi::xml_node root = xml.document_element();
  if (!root)
    return std::unexpected(DocumentError::unparsable);
  Reader reader{base, max_entries, {}};
  const std::string_view name = root.name();
  const std::string_view local = local_name(root);
  // The local name of the root decides, so feeds with a wrong or missing namespace are still read.
  // RDF is accepted under its usual prefix, or under another one when the namespace is declared. A
  // known root without any entries is an empty feed and not an error.
  if (local == "rss")
    read_rss(reader, root, false);
  else if (name == "rdf:RDF" || (local == "RDF" && ns_of(root) == Ns::rdf))
    read_rss(reader, root, true);
  else if (local == "feed")
    read_atom(reader, root, false);
  else if (local == "entry")
    read_atom(reader, root, true);
  else
    return std::unexpected(DocumentError::unparsable);
  // A member of a local object is not moved on return by itself; without the explicit move the
  // whole document would be copied.
  return std::move(reader.document);
}

// Needs an object with a JSON Feed version string. Past that check nothing fails: members of the
// wrong type are treated as missing.
std::expected<FeedDocument, DocumentError> read_json_feed(const nlohmann::json& value, std::size_t max_entries) {
  if (!value.is_object())
    return std::unexpected(DocumentError::unparsable);
  const auto version = json_string(value, "version");
  // Compared as a prefix, so that versions 1 and 1.1 both pass.
  if (!version || !version->starts_with("https://jsonfeed.org/version/1"))
    return std::unexpected(DocumentError::unparsable);
  FeedDocument document;
  document.json_feed = true;
  if (auto title = json_string(value, "title"))
    document.title = TextConstruct{*title, "text/plain"};
  if (auto description = json_string(value, "description"))
    document.description = TextConstruct{*description, "text/plain"};
  if (auto address = json_string(value, "home_page_url"))
    document.links.push_back({*address, std::nullopt, std::nullopt});
  if (auto address = json_string(value, "feed_url"))
    document.links.push_back({*address, std::string("self"), std::nullopt});
  // The small favicon is the feed's icon; the large square icon plays the part of a logo.
  document.icon = json_string(value, "favicon");
  document.logo = json_string(value, "icon");
  document.language = json_string(value, "language");
  const auto items = value.find("items");
  // A feed without an items array still gives its title, links and icons.
  if (items == value.end() || !items->is_array())
    return document;
  // Counts all elements of the array, unlike the XML readers: in an array of an object, a number
  // and another object, the two entries get the positions 0 and 2.
  std::size_t position = 0;
  for (const nlohmann::json& item : *items) {
    if (document.entries.size() >= max_entries)
      break;
    if (item.is_object()) {
      document.entries.push_back(json_entry(item));
      document.entries.back().position = position;
    }
    ++position;
  }
  return document;
}

} // namespace tessalytack::feeds
