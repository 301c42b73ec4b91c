/*
 * Reads an HTML body into its words and, when asked, the attributes of its img elements. read_body
 * first tries a single pass over the text, which keeps a stack of open elements and gives up with
 * no result as soon as it meets something it does not follow; the body is then parsed into a tree
 * and walked. Both ways must give the same reading, so a change to one has to be matched in the
 * other or refused by the quick one. They collect raw text with a space at the start of each block
 * and leave the joining of words to the end.
 */
#include "feeds/feed_text_reading.hpp"

#include "values/white_space.hpp"
#include "html/html_document.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::feeds {

namespace {

// Both readings use this list, so their words break at the same places. The space stands at the
// start only: "a<div>b</div>c" gives "a bc". It is a different question from Kind::closes_p:
// "address" closes a p but adds no space. The table names matter to the tree alone, as the quick
// reading refuses them.
bool starts_block(std::string_view tag) {
  static constexpr std::array<std::string_view, 24> names{
      "p",  "br", "li", "ul", "ol", "h1",  "h2",  "h3",     "h4",      "h5",      "h6",         "tr",
      "td", "th", "hr", "dd", "dt", "div", "pre", "figure", "section", "article", "blockquote", "figcaption"};
  return std::ranges::find(names, tag) != names.end();
}

// Used by the tree walk. The quick reading skips script and style in skip_raw_text and refuses
// template.
bool hides_text(std::string_view tag) { return tag == "template" || tag == "script" || tag == "style"; }

// Copies the attribute, so that the reading does not depend on the document, which is gone when
// read_body_by_tree returns.
std::optional<std::string> owned(std::optional<std::string_view> value) {
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// The quick reading: one pass over the text that follows the parser's rules for the markup feed
// bodies are made of, and gives up (for the tree) on everything else: tables, forms, foreign
// content, raw text other than script and style, misnested formatting, references it does not
// know, characters the parser would replace.

enum class Kind : std::uint8_t {
  ordinary,   // no rule of its own, known to the parser
  unknown,    // a name the parser may lump together with other unknown names
  formatting, // kept on the list of active formatting elements
  anchor,     // formatting, and a second one closes the first
  closes_p,   // closes an open p
  heading,
  list_item,
  definition, // dd and dt
  empty,      // void: never stays open
  raw_text,   // script and style: their text is hidden
  refused,    // read by the tree only
};

// The name must be in lower case, as read_tag leaves it. The map is built once, at the first call,
// and its keys are views of literals, which live as long as the program.
Kind kind_of(std::string_view name) {
  static const std::unordered_map<std::string_view, Kind> kinds = [] {
    std::unordered_map<std::string_view, Kind> map;
    const auto add = [&](Kind kind, std::initializer_list<std::string_view> names) {
      for (std::string_view name : names)
        map.emplace(name, kind);
    };
    add(Kind::ordinary, {"span", "cite", "q",   "dfn", "abbr", "data", "time",  "var",   "samp",  "kbd",    "sub",
                         "sup",  "mark", "bdi", "bdo", "ins",  "del",  "video", "audio", "label", "acronym"});
    add(Kind::formatting, {"b", "big", "code", "em", "font", "i", "s", "small", "strike", "strong", "tt", "u"});
    add(Kind::anchor, {"a"});
    add(Kind::closes_p, {"address", "article", "aside", "blockquote", "center", "dir", "div", "dl", "fieldset",
                         "figcaption", "figure", "footer", "header", "nav", "ol", "p", "pre", "section", "ul"});
    add(Kind::heading, {"h1", "h2", "h3", "h4", "h5", "h6"});
    add(Kind::list_item, {"li"});
    add(Kind::definition, {"dd", "dt"});
    add(Kind::empty,
        {"area", "br", "embed", "img", "wbr", "input", "param", "source", "track", "hr", "base", "link", "meta"});
    add(Kind::raw_text, {"script", "style"});
    add(Kind::refused, {"applet",    "basefont", "bgsound",  "blink",      "body",
                        "button",    "caption",  "col",      "colgroup",   "command",
                        "datalist",  "desc",     "details",  "dialog",     "foreignobject",
                        "form",      "frame",    "frameset", "head",       "hgroup",
                        "html",      "iframe",   "image",    "isindex",    "keygen",
                        "legend",    "listing",  "main",     "malignmark", "marquee",
                        "math",      "menu",     "menuitem", "meter",      "mglyph",
                        "mi",        "mn",       "mo",       "ms",         "mtext",
                        "multicol",  "nextid",   "nobr",     "noembed",    "noframes",
                        "noscript",  "object",   "optgroup", "option",     "output",
                        "plaintext", "progress", "rb",       "rp",         "rt",
                        "rtc",       "ruby",     "search",   "select",     "slot",
                        "spacer",    "summary",  "svg",      "table",      "tbody",
                        "td",        "template", "textarea", "tfoot",      "th",
                        "thead",     "title",    "tr",       "xmp",        "annotation-xml"});
    return map;
  }();
  const auto found = kinds.find(name);
  // A name the parser treats in a way of its own must be listed above; left out, it would be read
  // as an unknown element and not refused.
  return found == kinds.end() ? Kind::unknown : found->second;
}

// Elements that stop the outward search when an item or an end tag looks for its match.
bool is_special(Kind kind) {
  return kind == Kind::closes_p || kind == Kind::heading || kind == Kind::list_item || kind == Kind::definition;
}

// The no-break space is not among them, so it counts as real text when text() decides whether the
// body has begun.
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered; the second argument must be in lower case already.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

// Whether the parser keeps every character as it stands: valid UTF-8 without NUL, without the C0
// controls but tab, line feed, form feed and carriage return, without DEL, C1 controls and
// noncharacters.
bool plain_characters(std::string_view html) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(html.data());
  const auto length = static_cast<std::int32_t>(html.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7F)
        return false;
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes, so the first test catches these
    // together with the C1 controls. The last test finds the two noncharacters that end each
    // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if (c < 0xA0 || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
      return false;
  }
  return true;
}

// The named references the quick reading knows, each written with its semicolon.
std::optional<char32_t> named_reference(std::string_view name) {
  // Case counts: "Dagger" and "dagger" are two characters. A name that is not here is not taken as
  // plain text; read_reference refuses it, because the parser may know it.
  static const std::unordered_map<std::string_view, char32_t> names{
      {"AElig", 0xC6},    {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Agrave", 0xC0},   {"Aring", 0xC5},
      {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Ccedil", 0xC7},   {"Dagger", 0x2021}, {"ETH", 0xD0},
      {"Eacute", 0xC9},   {"Ecirc", 0xCA},    {"Egrave", 0xC8},   {"Euml", 0xCB},     {"Iacute", 0xCD},
      {"Icirc", 0xCE},    {"Igrave", 0xCC},   {"Iuml", 0xCF},     {"Ntilde", 0xD1},   {"OElig", 0x152},
      {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},   {"Oslash", 0xD8},   {"Otilde", 0xD5},
      {"Ouml", 0xD6},     {"Prime", 0x2033},  {"Scaron", 0x160},  {"THORN", 0xDE},    {"Uacute", 0xDA},
      {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Uuml", 0xDC},     {"Yacute", 0xDD},   {"Yuml", 0x178},
      {"aacute", 0xE1},   {"acirc", 0xE2},    {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},
      {"amp", 0x26},      {"apos", 0x27},     {"aring", 0xE5},    {"atilde", 0xE3},   {"auml", 0xE4},
      {"bdquo", 0x201E},  {"bull", 0x2022},   {"ccedil", 0xE7},   {"cedil", 0xB8},    {"cent", 0xA2},
      {"circ", 0x2C6},    {"copy", 0xA9},     {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},
      {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},   {"emsp", 0x2003},
      {"ensp", 0x2002},   {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"fnof", 0x192},
      {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},   {"gt", 0x3E},       {"harr", 0x2194},
      {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},    {"iexcl", 0xA1},
      {"igrave", 0xEC},   {"iquest", 0xBF},   {"iuml", 0xEF},     {"laquo", 0xAB},    {"larr", 0x2190},
      {"ldquo", 0x201C},  {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},
      {"macr", 0xAF},     {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},
      {"nbsp", 0xA0},     {"ndash", 0x2013},  {"not", 0xAC},      {"ntilde", 0xF1},   {"oacute", 0xF3},
      {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},   {"ordf", 0xAA},     {"ordm", 0xBA},
      {"oslash", 0xF8},   {"otilde", 0xF5},   {"ouml", 0xF6},     {"para", 0xB6},     {"permil", 0x2030},
      {"plusmn", 0xB1},   {"pound", 0xA3},    {"prime", 0x2032},  {"quot", 0x22},     {"raquo", 0xBB},
      {"rarr", 0x2192},   {"rdquo", 0x201D},  {"reg", 0xAE},      {"rlm", 0x200F},    {"rsaquo", 0x203A},
      {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"scaron", 0x161},  {"sect", 0xA7},     {"shy", 0xAD},
      {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},     {"szlig", 0xDF},    {"thinsp", 0x2009},
      {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},    {"trade", 0x2122},  {"uacute", 0xFA},
      {"uarr", 0x2191},   {"ucirc", 0xFB},    {"ugrave", 0xF9},   {"uml", 0xA8},      {"uuml", 0xFC},
      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},     {"zwj", 0x200D},    {"zwnj", 0x200C}};
  const auto found = names.find(name);
  return found == names.end() ? std::nullopt : std::optional<char32_t>(found->second);
}

// Whether a name without its semicolon would still be read as a reference: it starts with one of
// the names that may go without.
bool starts_with_legacy_name(std::string_view run) {
  static const std::unordered_set<std::string_view> names{
      "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",   "COPY",   "Ccedil", "ETH",
      "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc",  "Igrave", "Iuml",   "LT",     "Ntilde",
      "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde", "Ouml",   "QUOT",   "REG",    "THORN",  "Uacute", "Ucirc",
      "Ugrave", "Uuml",   "Yacute", "aacute", "acirc",  "acute",  "aelig",  "agrave", "amp",    "aring",  "atilde",
      "auml",   "brvbar", "ccedil", "cedil",  "cent",   "copy",   "curren", "deg",    "divide", "eacute", "ecirc",
      "egrave", "eth",    "euml",   "frac12", "frac14", "frac34", "gt",     "iacute", "icirc",  "iexcl",  "igrave",
      "iquest", "iuml",   "laquo",  "lt",     "macr",   "micro",  "middot", "nbsp",   "not",    "ntilde", "oacute",
      "ocirc",  "ograve", "ordf",   "ordm",   "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",
      "raquo",  "reg",    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times",  "uacute",
      "ucirc",  "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml"};
  // The names above have two to six letters, so longer prefixes need no look. "notit" is caught by
  // "not", its first three letters.
  for (size_t length = 2; length <= std::min<size_t>(run.size(), 6); ++length)
    if (names.contains(run.substr(0, length)))
      return true;
  return false;
}

// Numeric references to these code points stand for themselves.
bool kept_as_referenced(std::uint32_t c) {
  // Left out are the carriage return and other controls, surrogates, noncharacters and values past
  // 0x10FFFF. 0x80 to 0x9F are out as well, since HTML maps many of them to other characters:
  // "&#150;" stands for an en dash.
  return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c < 0xD800) ||
         (c >= 0xE000 && c < 0xFDD0) || (c > 0xFDEF && c <= 0x10FFFF && (c & 0xFFFE) != 0xFFFE);
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  std::int32_t length = 0;
  // The macro checks nothing, so c must be a valid code point. The table of names and
  // kept_as_referenced see to that, and four bytes hold the longest form.
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<size_t>(length));
}

// With literal the "&" is text by itself and the caller moves on by one; with refused only the
// tree can tell what it means.
enum class Reference { literal, decoded, refused };

// The reference at the "&" that text starts with: a literal "&", or a known one appended to out
// with its length.
Reference read_reference(std::string_view text, std::string& out, size_t& length) {
  if (text.size() < 2)
    return Reference::literal;
  if (text[1] == '#') {
    size_t at = 2;
    const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex)
      ++at;
    const size_t digits = at;
    std::uint32_t value = 0;
    // Eight digits at most keep the value within 32 bits, as the largest is 0xFFFFFFFF. A ninth
    // digit then stands where the ";" should be and the reference is refused.
    while (at < text.size() && at - digits < 8 &&
           (hex ? std::isxdigit(static_cast<unsigned char>(text[at])) != 0 : is_ascii_digit(text[at]))) {
      const char c = ascii_lower(text[at]);
      // c is in lower case, so a letter is above '9' and 'f' gives 15. For "&#x2014;" the loop
      // ends with 0x2014 and at 7, which makes the length 8.
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++at;
    }
    if (at == digits || at >= text.size() || text[at] != ';' || !kept_as_referenced(value))
      return Reference::refused;
    append_utf8(out, value);
    length = at + 1;
    return Reference::decoded;
  }
  if (!is_ascii_alnum(text[1]))
    return Reference::literal;
  size_t at = 1;
  while (at < text.size() && is_ascii_alnum(text[at]))
    ++at;
  // "AT&T" has the run "T", which starts with no such name, so its "&" is literal. "&copy 2" has
  // the run "copy", which the parser would decode, so it is refused.
  if (at >= text.size() || text[at] != ';')
    return starts_with_legacy_name(text.substr(1, at - 1)) ? Reference::refused : Reference::literal;
  const auto c = named_reference(text.substr(1, at - 1));
  if (!c)
    return Reference::refused;
  append_utf8(out, *c);
  length = at + 1;
  return Reference::decoded;
}

struct Tag {
  std::string name;
  bool end = false;
  // Only the attributes of img elements are kept, and only when pictures are asked for.
  BodyImage image;
};

// The kind is stored with the name so that searches through the stack do not look it up again.
struct Open {
  std::string name;
  Kind kind;
};

// Makes one pass over html, which must outlive it, and is good for one call of read(), as that
// moves the result out. The methods that handle markup return false to give up; what was collected
// so far is then dropped and the tree starts from the beginning.
class QuickReader {
public:
  QuickReader(std::string_view html, bool with_images) : html_(html), with_images_(with_images) {}

  std::optional<BodyReading> read() {
    // Checking the characters first lets the loop below copy runs of text byte for byte.
    if (!plain_characters(html_))
      return std::nullopt;
    while (at_ < html_.size()) {
      const size_t mark = std::min(html_.find_first_of("<&", at_), html_.size());
      if (mark > at_) {
        text(html_.substr(at_, mark - at_));
        at_ = mark;
        continue;
      }
      // Each of the two moves at_ forward itself when it returns true; without that the loop would
      // not end.
      if (!(html_[at_] == '&' ? reference_in_text() : markup()))
        return std::nullopt;
    }
    // Words are joined only here, so the steps before may add spaces freely, even several in a
    // row.
    reading_.text = values::join_words(collected_);
    return std::move(reading_);
  }

private:
  void text(std::string_view text) {
    collected_ += text;
    // White space alone does not begin the body, as in the parser. This matters for a p end tag
    // that comes first.
    if (!in_body_ && !std::ranges::all_of(text, is_html_space))
      in_body_ = true;
  }

  bool reference_in_text() {
    size_t length = 0;
    // Decoded into a string of its own, so that text() judges just these characters: "&#32;" is
    // white space and does not begin the body.
    std::string decoded;
    switch (read_reference(html_.substr(at_), decoded, length)) {
    case Reference::literal:
      text("&");
      ++at_;
      return true;
    case Reference::decoded:
      text(decoded);
      at_ += length;
      return true;
    case Reference::refused:
      break;
    }
    return false;
  }

  // NUL stands for the end of the text. It cannot be mistaken for a character, because
  // plain_characters has refused texts that hold one.
  [[nodiscard]] char at(size_t i) const { return i < html_.size() ? html_[i] : '\0'; }

  bool markup() {
    const char next = at(at_ + 1);
    if (is_ascii_letter(next))
      return tag_then_tree(at_ + 1, false);
    if (next == '/') {
      if (is_ascii_letter(at(at_ + 2)))
        return tag_then_tree(at_ + 2, true);
      // "</>" vanishes without a trace. "</" before anything else that is not a letter is left to
      // the tree.
      if (at(at_ + 2) != '>')
        return false;
      at_ += 3;
      return true;
    }
    if (next == '!' && html_.substr(at_).starts_with("<!--"))
      return comment();
    if (next == '!' || next == '?') {
      // A doctype or a processing instruction ends at the first ">". The search starts at the
      // character after the mark, so "<!>" is passed over too.
      const size_t close = html_.find('>', at_ + 2);
      if (close == std::string_view::npos)
        return false;
      at_ = close + 1;
      return true;
    }
    // A "<" that begins no markup is text, as in "a < b".
    text("<");
    ++at_;
    return true;
  }

  bool comment() {
    const size_t start = at_ + 4;
    const std::string_view rest = html_.substr(start);
    // "<!-->" and "<!--->" are complete comments to the parser, so a search for "-->" further on
    // would swallow text.
    if (rest.starts_with('>') || rest.starts_with("->"))
      return false;
    const size_t end = rest.find("-->");
    // "--!>" ends a comment as well, so a comment holding "--!" is refused whether or not the ">"
    // follows.
    if (end == std::string_view::npos || rest.substr(0, end).find("--!") != std::string_view::npos)
      return false;
    // end counts from start and 3 is the length of "-->": for "<!--x-->y" this is 4 + 1 + 3 = 8,
    // the place of "y".
    at_ = start + end + 3;
    return true;
  }

  // Reads the tag whose name starts at name_start up to its ">"; false when the text ends first.
  bool read_tag(size_t name_start, Tag& tag) {
    size_t i = name_start;
    while (i < html_.size() && !is_html_space(html_[i]) && html_[i] != '/' && html_[i] != '>')
      tag.name.push_back(ascii_lower(html_[i++]));
    const bool keep = with_images_ && !tag.end && tag.name == "img";
    while (true) {
      while (i < html_.size() && is_html_space(html_[i]))
        ++i;
      if (i >= html_.size())
        return false;
      // A "/" before ">" is not recorded, so "<span/>" opens a span like "<span>", as HTML has it.
      // Any other "/" only separates attributes.
      if (html_[i] == '/') {
        ++i;
        if (at(i) == '>') {
          at_ = i + 1;
          return true;
        }
        continue;
      }
      if (html_[i] == '>') {
        at_ = i + 1;
        return true;
      }
      // The first character belongs to the name whatever it is, even "=", which is also the
      // parser's rule. It makes sure that each round moves on.
      const size_t name_from = i++;
      while (i < html_.size() && !is_html_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=')
        ++i;
      const std::string_view name = html_.substr(name_from, i - name_from);
      while (i < html_.size() && is_html_space(html_[i]))
        ++i;
      if (i >= html_.size())
        return false;
      std::string_view value;
      bool closed = false;
      if (html_[i] == '=') {
        ++i;
        while (i < html_.size() && is_html_space(html_[i]))
          ++i;
        if (i >= html_.size())
          return false;
        const char quote = html_[i];
        if (quote == '"' || quote == '\'') {
          // Only the same quote ends the value; a ">" inside it does not end the tag.
          const size_t end = html_.find(quote, i + 1);
          if (end == std::string_view::npos)
            return false;
          value = html_.substr(i + 1, end - i - 1);
          i = end + 1;
        } else if (quote == '>') {
          // In "<img src=>" the ">" ends the tag and the value is empty. The attribute still has
          // to be kept, so the return waits until after that.
          closed = true;
          at_ = i + 1;
        } else {
          const size_t from = i;
          // A "/" does not end an unquoted value, so "src=/a/b.png" is read whole.
          while (i < html_.size() && !is_html_space(html_[i]) && html_[i] != '>')
            ++i;
          if (i >= html_.size())
            return false;
          value = html_.substr(from, i - from);
        }
      }
      // An attribute without "=" comes here with an empty value and is kept as an empty string,
      // not as a missing one.
      if (keep && !keep_attribute(name, value, tag.image))
        return false;
      if (closed)
        return true;
    }
  }

  // Keeps the first src, width and height of an img, decoded as the parser does.
  static bool keep_attribute(std::string_view name, std::string_view value, BodyImage& image) {
    std::optional<std::string>* field = equals_ignoring_case(name, "src")      ? &image.src
                                        : equals_ignoring_case(name, "width")  ? &image.width
                                        : equals_ignoring_case(name, "height") ? &image.height
                                                                               : nullptr;
    // A repeated attribute is passed over, since the first one counts even when it is empty.
    if (field == nullptr || *field)
      return true;
    std::string decoded;
    size_t i = 0;
    while (i < value.size()) {
      const size_t mark = std::min(value.find_first_of("&\r", i), value.size());
      decoded.append(value.substr(i, mark - i));
      i = mark;
      if (i >= value.size())
        break;
      if (value[i] == '\r') {
        // The parser reads CR LF and a lone CR as LF.
        decoded.push_back('\n');
        i += value.substr(i).starts_with("\r\n") ? 2 : 1;
        continue;
      }
      size_t length = 0;
      switch (read_reference(value.substr(i), decoded, length)) {
      case Reference::literal:
        decoded.push_back('&');
        ++i;
        break;
      case Reference::decoded:
        i += length;
        break;
      case Reference::refused:
        // Gives up the whole reading, not just this attribute.
        return false;
      }
    }
    *field = std::move(decoded);
    return true;
  }

  bool tag_then_tree(size_t name_start, bool end) {
    Tag tag;
    tag.end = end;
    if (!read_tag(name_start, tag))
      return false;
    // The name alone decides on a refusal, so an end tag of a refused element sends the body to
    // the tree as well.
    const Kind kind = kind_of(tag.name);
    if (kind == Kind::refused)
      return false;
    return end ? end_tag(tag, kind) : start_tag(tag, kind);
  }

  void block_space(std::string_view name) {
    if (starts_block(name))
      collected_.push_back(' ');
  }

  // Index of the topmost open element that matches, or none.
  template <class Match> std::optional<size_t> topmost(Match&& match) const {
    // Goes from the element opened last outwards. i is one above the index, so that the unsigned
    // count can stop at 0.
    for (size_t i = open_.size(); i > 0; --i)
      if (match(open_[i - 1]))
        return i - 1;
    return std::nullopt;
  }

  std::optional<size_t> topmost_named(std::string_view name) const {
    return topmost([&](const Open& open) { return open.name == name; });
  }

  // Closes the element at index and everything opened inside it. A formatting element closed
  // that way would be opened again by the parser further on, which this reading does not follow.
  bool close_through(size_t index) {
    // Looks at the elements before it removes any. In "<p><b>x</p>" the open b makes the p end tag
    // return false.
    for (size_t i = index; i < open_.size(); ++i)
      if (open_[i].kind == Kind::formatting || open_[i].kind == Kind::anchor)
        return false;
    open_.resize(index);
    return true;
  }

  bool close_p() {
    // The search goes through the whole stack: the elements that would hide an outer p from the
    // parser, such as button, table and object, are refused and so never stand in it.
    const auto p = topmost_named("p");
    return !p || close_through(*p);
  }

  bool start_tag(const Tag& tag, Kind kind) {
    switch (kind) {
    case Kind::raw_text:
      return skip_raw_text(tag.name);
    case Kind::empty:
      // These belong to the head and do not begin the body.
      if (tag.name == "base" || tag.name == "link" || tag.name == "meta")
        return true;
      in_body_ = true;
      if (tag.name == "hr" && !close_p())
        return false;
      block_space(tag.name);
      // Pictures are added in the order of the text, on which the pick of the first one rests.
      if (with_images_ && tag.name == "img")
        reading_.images.push_back(tag.image);
      return true;
    case Kind::closes_p:
      if (!close_p())
        return false;
      break;
    case Kind::heading:
      if (!close_p())
        return false;
      // A heading directly inside another closes it: "<h2>a<h3>b" leaves only the h3 open. One
      // with another element between stays open.
      if (!open_.empty() && open_.back().kind == Kind::heading)
        open_.pop_back();
      break;
    case Kind::list_item:
    case Kind::definition: {
      // The nearest open item of the same sort closes, unless another special element stands
      // between.
      const auto item = topmost([&](const Open& open) {
        // In "<ul><li>a<li>b" the search finds the first li, which closes. In "<ul><li>a<ul><li>b"
        // it stops at the inner ul, so the outer li stays open. address, div and p do not stop it.
        return open.kind == kind ||
               (is_special(open.kind) && open.name != "address" && open.name != "div" && open.name != "p");
      });
      if (item && open_[*item].kind == kind && !close_through(*item))
        return false;
      if (!close_p())
        return false;
      break;
    }
    case Kind::anchor:
      // The parser would close the first link and rearrange what is inside, so a second a ends the
      // quick reading.
      if (topmost_named("a"))
        return false;
      break;
    case Kind::ordinary:
    case Kind::unknown:
    case Kind::formatting:
      break;
    case Kind::refused:
      return false;
    }
    in_body_ = true;
    block_space(tag.name);
    // Pushed only after the cases above have closed what the new element ends; pushed earlier, a p
    // would close itself.
    open_.push_back({tag.name, kind});
    return true;
  }

  bool end_tag(const Tag& tag, Kind kind) {
    const std::string_view name = tag.name;
    // The parser reads a br end tag as a br, so it gives the same space.
    if (name == "br") {
      in_body_ = true;
      collected_.push_back(' ');
      return true;
    }
    if (name == "p") {
      if (!in_body_)
        return true;
      // close_p also answers true with no p open, so the two cases are told apart here.
      if (topmost_named("p"))
        return close_p();
      // A p end tag with no p open stands for an empty p.
      collected_.push_back(' ');
      return true;
    }
    switch (kind) {
    case Kind::closes_p:
    case Kind::definition:
      // The element need not be the last one opened; those inside it close with it. An end tag
      // that matches nothing is ignored.
      if (const auto open = topmost_named(name))
        return close_through(*open);
      return true;
    case Kind::heading:
      // Any heading end tag closes the nearest open heading, whatever its level: "<h2>a</h3>"
      // closes the h2.
      if (const auto open = topmost([](const Open& open) { return open.kind == Kind::heading; }))
        return close_through(*open);
      return true;
    case Kind::list_item:
      // The search stops at the nearest list, so an li end tag in an inner list with no open item
      // does not close the outer item.
      if (const auto open = topmost(
              [](const Open& open) { return open.kind == Kind::list_item || open.name == "ol" || open.name == "ul"; });
          open && open_[*open].kind == Kind::list_item)
        return close_through(*open);
      return true;
    case Kind::formatting:
    case Kind::anchor:
      if (!open_.empty() && open_.back().name == name) {
        open_.pop_back();
        return true;
      }
      // With no such element open the tag is ignored. If one is open further out, the formatting
      // is misnested, and the reading gives up.
      return !topmost_named(name);
    case Kind::unknown:
      if (!open_.empty() && open_.back().name == name) {
        open_.pop_back();
        return true;
      }
      // With nothing open, or a special element on top, the end tag is ignored. Otherwise the name
      // might match another unknown one for the parser, which cannot be told here.
      return open_.empty() || is_special(open_.back().kind);
    case Kind::ordinary:
    case Kind::empty:
    case Kind::raw_text:
      // A special element in between shields the outer one: in "<span><div></span>" the end tag is
      // ignored and the span stays open.
      if (const auto open = topmost([&](const Open& open) { return open.name == name || is_special(open.kind); });
          open && open_[*open].name == name)
        return close_through(*open);
      return true;
    case Kind::refused:
      break;
    }
    return false;
  }

  // Passes over the text of a script or style element and its end tag.
  bool skip_raw_text(std::string_view name) {
    size_t from = at_;
    while (true) {
      // at_ stands just past the start tag here. Each "</" is only a candidate: "</scripts>" does
      // not end a script, because the name must be followed by white space, "/" or ">".
      const size_t close = html_.find("</", from);
      if (close == std::string_view::npos)
        return false;
      const size_t after = close + 2 + name.size();
      if (equals_ignoring_case(html_.substr(close + 2, name.size()), name) && after < html_.size() &&
          (is_html_space(html_[after]) || html_[after] == '/' || html_[after] == '>')) {
        // Comment marks inside a script change where it ends.
        if (name == "script" && html_.substr(at_, close - at_).find("<!--") != std::string_view::npos)
          return false;
        Tag end;
        end.end = true;
        // Moves at_ past the end tag and drops any attributes. Nothing is collected, so
        // "a<script>x</script>b" gives "ab".
        return read_tag(close + 2, end);
      }
      from = close + 2;
    }
  }

  std::string_view html_;
  bool with_images_;
  // The first byte not yet dealt with; it only moves forward.
  size_t at_ = 0;
  // Whether the parser has begun the body (before it, a p end tag is ignored).
  bool in_body_ = false;
  // The open elements, outermost first. Void elements, script and style are not put on it.
  std::vector<Open> open_;
  // The raw text with the block spaces, before the words are joined.
  std::string collected_;
  BodyReading reading_;
};
} // namespace

BodyReading read_body_by_tree(std::string_view html, bool with_images) {
  const html::HtmlDocument document = html::HtmlDocument::parse(html);
  BodyReading reading;
  std::string collected;
  // A count and not a flag, because hidden elements can nest: leaving a script inside a template
  // must not bring back the rest of the template.
  int hidden = 0;
  document.walk({
      .enter =
          [&](const html::HtmlElement& element) {
            const std::string_view tag = element.tag_name();
            if (hides_text(tag))
              ++hidden;
            // Added even inside hidden elements, which does no harm, as join_words makes one space
            // of a run.
            if (starts_block(tag))
              collected.push_back(' ');
            if (with_images && tag == "img")
              reading.images.push_back({owned(element.attribute("src")), owned(element.attribute("width")),
                                        owned(element.attribute("height"))});
          },
      .leave =
          [&](const html::HtmlElement& element) {
            if (hides_text(element.tag_name()))
              --hidden;
          },
      .text =
          [&](std::string_view text) {
            if (hidden == 0)
              collected += text;
          },
  });
  reading.text = values::join_words(collected);
  return reading;
}

std::optional<BodyReading> read_body_quickly(std::string_view html, bool with_images) {
  // Only the part up to the document's own readable_length is given to the quick reading, while
  // the tree gets the whole text.
  return QuickReader(html.substr(0, html::HtmlDocument::readable_length(html)), with_images).read();
}

BodyReading read_body(std::string_view html, bool with_images) {
  // The tree is built only when the quick reading gave up; its partial result does not come out,
  // so nothing has to be merged.
  if (auto quick = read_body_quickly(html, with_images))
    return std::move(*quick);
  return read_body_by_tree(html, with_images);
}

} // namespace tessalytack::feeds
