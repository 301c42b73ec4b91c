/*
 * Reads feed lists from OPML text, adds them to the library, and writes the followed feeds out as
 * OPML. On the way in, OpmlReader walks the tags and hands the attributes of each outline to
 * outline_of, parse_opml collects the results, and import_opml_feeds checks and inserts them in
 * one transaction. On the way out, opml_rows settles the texts of each feed and
 * build_opml_document escapes and writes them. The tessalyName attribute links both directions: it
 * carries the person's own title, apart from the title the feed gives itself.
 */
#include "feeds/opml.hpp"

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "feeds/followed_feeds.hpp"
#include "html/html_escape.hpp"
#include "url/url.hpp"
#include "values/fold.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

namespace tessalytack::feeds {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops a namespace prefix, so "x:outline" gives "outline"; a name without a colon comes back
// whole.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The characters XML allows.
bool is_xml_char(char32_t c) {
  // The gap between 0xD7FF and 0xE000 is the surrogate range, which has no UTF-8 form, so a
  // character reference to one is refused before append_utf8 sees it.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// An attribute value as XML 1.0 normalises it: the five predefined entities and character
// references expanded, each literal tab, line end and carriage return (a CR LF pair counting
// once) a space. None for a value that holds any other reference or a "&" that starts none: an
// entity is never looked up, so a document cannot make one grow.
std::optional<std::string> normalised_value(std::string_view raw) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> predefined{
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size(); ++at) {
    const char c = raw[at];
    if (c == '\r') {
      out += ' ';
      if (at + 1 < raw.size() && raw[at + 1] == '\n')
        ++at;
      continue;
    }
    if (c == '\t' || c == '\n') {
      out += ' ';
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    const std::size_t end = raw.find(';', at + 1);
    if (end == std::string_view::npos)
      return std::nullopt;
    const std::string_view reference = raw.substr(at + 1, end - at - 1);
    // Moves to the semicolon, and the loop's own step then passes it. What a reference expands to
    // is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
    at = end;
    if (reference.starts_with('#')) {
      // Only a small x marks hexadecimal, as XML has it. "&#x41;" leaves the digits "41", read in
      // base 16 as 65, which is "A"; "&#X41;" leaves "X41", which fails as a decimal number.
      const bool hex = reference.size() > 1 && reference[1] == 'x';
      const std::string_view digits = reference.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [stop, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // The stop test refuses digits followed by anything else, such as "65z", and the error code
      // refuses a number too large for 32 bits. Zero parses but is no XML character.
      if (digits.empty() || failed != std::errc() || stop != digits.data() + digits.size() || !is_xml_char(code))
        return std::nullopt;
      values::append_utf8(code, out);
      continue;
    }
    const auto known = std::ranges::find(predefined, reference, &std::pair<std::string_view, char>::first);
    if (known == predefined.end())
      return std::nullopt;
    out += known->second;
  }
  // Trimming comes after expansion, so a space written as "&#32;" at either end goes too.
  return std::string(values::trim_white_space(out));
}

bool is_name_char(char c) {
  // Every byte from 0x80 up counts as part of a name, so UTF-8 names pass without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_start(char c) { return is_name_char(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.'; }

// A start tag's attribute: its name and raw value.
struct RawAttribute {
  // Both views point into the document text and hold the value before its references are expanded;
  // normalised_value does that for the attributes that are used.
  std::string_view name;
  std::string_view value;
};

// Reads the document tag by tag, from its start; `outline` gets each start or empty tag named
// outline. Answers false at the first damage.
class OpmlReader {
public:
  // The text is viewed, not copied, and the names and attributes are views into it as well, so it
  // has to outlive the reader.
  explicit OpmlReader(std::string_view text) : text_(text) {}

  template <class Visit> bool read(Visit&& outline) {
    while (true) {
      // Text between tags is skipped without a look. When no tag is left, the document is whole
      // only if every opened element was closed. The longer markers are tested before "<!", which
      // would otherwise match comments and CDATA sections too.
      const std::size_t open = text_.find('<', at_);
      if (open == std::string_view::npos)
        return open_.empty();
      at_ = open;
      if (starts("<!--")) {
        if (!skip_past("-->", 4))
          return false;
      } else if (starts("<![CDATA[")) {
        if (!skip_past("]]>", 9))
          return false;
      } else if (starts("<?")) {
        if (!skip_past("?>", 2))
          return false;
      } else if (starts("<!")) {
        if (!skip_declaration())
          return false;
      } else if (starts("</")) {
        if (!end_tag())
          return false;
      } else if (!start_tag(outline)) {
        return false;
      }
    }
  }

private:
  bool starts(std::string_view marker) const { return text_.substr(at_).starts_with(marker); }

  // The search starts `from` characters in, past the opening marker, so the marker's own
  // characters can't close it: in "<!-->" the "-->" that overlaps the opening is not taken as the
  // end.
  bool skip_past(std::string_view marker, std::size_t from) {
    const std::size_t end = text_.find(marker, at_ + from);
    if (end == std::string_view::npos)
      return false;
    at_ = end + marker.size();
    return true;
  }

  // A document type, with any internal subset in brackets and quoted texts.
  bool skip_declaration() {
    // In `<!DOCTYPE opml [<!ENTITY a "x>y">]>` the first ">" is jumped over with its quotes, the
    // second is passed because depth is 1, and the last, at depth 0, ends the declaration.
    int depth = 0;
    for (std::size_t n = at_ + 2; n < text_.size(); ++n) {
      const char c = text_[n];
      if (c == '"' || c == '\'') {
        n = text_.find(c, n + 1);
        if (n == std::string_view::npos)
          return false;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        at_ = n + 1;
        return true;
      }
    }
    return false;
  }

  // Leaves the position on the first character after the name, or unmoved when no name starts
  // here.
  std::optional<std::string_view> name() {
    if (at_ >= text_.size() || !is_name_start(text_[at_]))
      return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && is_name_char(text_[at_]))
      ++at_;
    return text_.substr(start, at_ - start);
  }

  void skip_space() {
    while (at_ < text_.size() && is_xml_space(text_[at_]))
      ++at_;
  }

  bool end_tag() {
    at_ += 2;
    const auto closed = name();
    skip_space();
    // The closing name must equal the innermost open one exactly, prefix and letter case included.
    // The test for an empty stack comes before back(), which needs an element.
    if (!closed || at_ >= text_.size() || text_[at_] != '>' || open_.empty() || open_.back() != *closed)
      return false;
    open_.pop_back();
    ++at_;
    return true;
  }

  template <class Visit> bool start_tag(Visit& outline) {
    ++at_;
    const auto element = name();
    if (!element)
      return false;
    attributes_.clear();
    while (true) {
      // Kept to tell whether any white space was passed before the next attribute. The test for
      // the tag's end comes first, so `<a b="1"/>` needs no space before "/>".
      const std::size_t before = at_;
      skip_space();
      if (at_ >= text_.size())
        return false;
      if (text_[at_] == '>' || text_.substr(at_).starts_with("/>")) {
        const bool empty = text_[at_] == '/';
        at_ += empty ? 2 : 1;
        // An empty tag has no end tag to come, so it is not put on the stack.
        if (!empty)
          open_.push_back(*element);
        // The visit comes as soon as the start tag ends, so an outline is reported before those
        // nested in it, and the nesting itself is not passed on. The list is cleared for the next
        // tag, so a visitor has to take what it needs during the call.
        if (equals_ascii_lowered(local_name(*element), "outline"))
          outline(attributes_);
        return true;
      }
      if (at_ == before)
        return false; // attributes are set apart by white space
      const auto attribute = name();
      skip_space();
      if (!attribute || at_ >= text_.size() || text_[at_] != '=')
        return false;
      ++at_;
      skip_space();
      if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\''))
        return false;
      // Looks for the same quote that opened the value, so the other kind may stand inside it.
      const std::size_t close = text_.find(text_[at_], at_ + 1);
      if (close == std::string_view::npos)
        return false;
      const std::string_view value = text_.substr(at_ + 1, close - at_ - 1);
      // XML allows no bare "<" in a value. The test also catches a missing closing quote, where
      // the value would run on into a later tag.
      if (value.find('<') != std::string_view::npos)
        return false;
      attributes_.push_back(RawAttribute{*attribute, value});
      at_ = close + 1;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // Names of the elements still open, innermost last.
  std::vector<std::string_view> open_;
  std::vector<RawAttribute> attributes_;
};

std::optional<OpmlOutline> outline_of(const std::vector<RawAttribute>& attributes) {
  std::optional<std::string> text, title, xml_url, name;
  // The raw text of an xmlUrl that couldn't be normalised, kept so that the import can report the
  // feed as skipped instead of dropping it silently.
  std::optional<std::string_view> unreadable_url;
  for (const RawAttribute& attribute : attributes) {
    const std::string_view key = local_name(attribute.name);
    // Attribute names match without regard to prefix or letter case, so two attributes can land in
    // one slot; the later readable value replaces the earlier one.
    std::optional<std::string>* slot = equals_ascii_lowered(key, "text")          ? &text
                                       : equals_ascii_lowered(key, "title")       ? &title
                                       : equals_ascii_lowered(key, "xmlurl")      ? &xml_url
                                       : equals_ascii_lowered(key, "tessalyname") ? &name
                                                                                  : nullptr;
    if (slot == nullptr)
      continue;
    auto value = normalised_value(attribute.value);
    if (!value) {
      // Other attributes with an unreadable value are passed over, and whatever the slot held
      // before stays.
      if (slot == &xml_url)
        unreadable_url = values::trim_white_space(attribute.value);
      continue;
    }
    *slot = std::move(value);
    if (slot == &xml_url)
      unreadable_url.reset();
  }
  const auto present = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  OpmlOutline outline;
  // A readable address wins even when an unreadable one came after it. An outline with neither,
  // such as a folder that only groups others, gives none.
  if (present(xml_url)) {
    outline.url = *xml_url;
  } else if (unreadable_url && !unreadable_url->empty()) {
    outline.url = std::string(*unreadable_url);
    outline.unreadable = true;
  } else {
    return std::nullopt;
  }
  // A title that merely repeats the address says nothing about the feed, so the text attribute is
  // tried next. opml_rows writes such a title for a feed without one of its own.
  if (present(title) && *title != outline.url)
    outline.feed_title = std::move(title);
  else if (present(text))
    outline.feed_title = std::move(text);
  if (present(name))
    outline.name = std::move(name);
  return outline;
}

bool mentions_opml(std::string_view content) {
  static constexpr std::string_view marker = "<opml";
  // Tries each "<" in turn, since a declaration or comments may come before the element. Near the
  // end substr gives a shorter piece, which simply doesn't match.
  for (std::size_t at = content.find('<'); at != std::string_view::npos; at = content.find('<', at + 1))
    if (equals_ascii_lowered(content.substr(at, marker.size()), marker))
      return true;
  return false;
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  html::append_html_escaped(out, value, html::EscapeFor::xml_attribute);
  out += '"';
}

} // namespace

std::expected<std::vector<OpmlOutline>, NotOpml> parse_opml(std::string_view content) {
  std::vector<OpmlOutline> outlines;
  OpmlReader reader(content);
  const bool whole = reader.read([&](const std::vector<RawAttribute>& attributes) {
    if (auto outline = outline_of(attributes))
      outlines.push_back(std::move(*outline));
  });
  // Outlines found before any damage are kept, so a file cut off halfway still gives its feeds.
  // Without outlines, the text must be whole and mention the opml element to count as an empty
  // list; anything else is NotOpml.
  if (!outlines.empty())
    return outlines;
  if (!whole || !mentions_opml(content))
    return std::unexpected(NotOpml{});
  return outlines;
}

// Looks at the scheme alone, which lets the import tell two refusals apart: an http address on the
// local network is reported as refused, an ftp address as invalid_url.
bool is_web_address(std::string_view text) {
  const auto address = url::Url::parse(values::trim_white_space(text));
  return address && (address->scheme() == "http" || address->scheme() == "https");
}

std::expected<OpmlImported, db::DbError> import_opml_feeds(db::Connection& library,
                                                           const std::vector<OpmlOutline>& outlines,
                                                           const OpmlProgress& progress, net::AddressFilter filter) {
  // It writes: taking the write lock at the start keeps a busy library from failing halfway.
  auto transaction = TRY(db::Transaction::begin(library, db::TransactionBehavior::Immediate));
  OpmlImported imported;
  const auto total = static_cast<std::uint32_t>(outlines.size());
  std::uint32_t done = 0;
  for (const OpmlOutline& outline : outlines) {
    const std::expected<url::Url, FeedUrlRefusal> address =
        outline.unreadable ? std::unexpected(FeedUrlRefusal::invalid) : check_feed_url(outline.url, filter);
    if (!address) {
      imported.report.skipped.push_back(SkippedFeed{.title = outline.feed_title.value_or(outline.url),
                                                    .url = outline.url,
                                                    .reason = !outline.unreadable && is_web_address(outline.url)
                                                                  ? SkipReason::refused
                                                                  : SkipReason::invalid_url});
    } else {
      const std::string normalised = address->href();
      // Asked before inserting because insert_feed returns a row either way and wouldn't show
      // whether it is new. An address listed twice counts once as added and then as existing,
      // since the same connection sees its earlier insert.
      if (TRY(db::query_value<std::int64_t>(library, "SELECT EXISTS (SELECT 1 FROM feeds WHERE url = ?1)",
                                            normalised)) != 0) {
        ++imported.report.existing;
      } else {
        // The row's title column gets only the person's own name for the feed. The title from the
        // outline goes back to the caller, paired with the new uid.
        const FeedSummary feed = TRY(insert_feed(library, normalised, outline.name, FeedDestination::feeds));
        ++imported.report.added;
        if (outline.feed_title)
          imported.titles.emplace_back(feed.uid, *outline.feed_title);
      }
    }
    // Skipped and existing outlines count as well, so `done` reaches `total` on a full run. The
    // calls come before the commit, so the last one doesn't yet mean the feeds are stored.
    if (progress)
      progress(++done, total);
  }
  TRY(transaction.commit());
  return imported;
}

std::vector<OpmlRow> opml_rows(const std::vector<FeedSummary>& feeds) {
  std::vector<OpmlRow> rows;
  rows.reserve(feeds.size());
  // The text is what the person sees: their own title, else the feed's, else the address. The
  // title leaves out the person's choice, and the name holds nothing but that choice.
  for (const FeedSummary& feed : feeds)
    rows.push_back(OpmlRow{.text = feed.title.value_or(feed.feed_title.value_or(feed.url)),
                           .title = feed.feed_title.value_or(feed.url),
                           .xml_url = feed.url,
                           .html_url = feed.site_url,
                           .name = feed.title});
  return rows;
}

std::string rfc2822_utc(values::UtcTime time) {
  static constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down rather than toward zero keeps the time of day from going negative for moments
  // before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
  // The names come from the fixed English tables, as the mail date format requires, not from the
  // locale. Weekdays count from Sunday as 0 and months from 1, hence the subtraction. The start of
  // 1970 gives "Thu, 1 Jan 1970 00:00:00 +0000".
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", weekdays[std::chrono::weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::string build_opml_document(const std::vector<OpmlRow>& rows, values::UtcTime created) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n    <title>";
  html::append_html_escaped(out, "Tessaly Tack feeds", html::EscapeFor::xml_text);
  out += "</title>\n    <dateCreated>";
  html::append_html_escaped(out, rfc2822_utc(created), html::EscapeFor::xml_text);
  out += "</dateCreated>\n  </head>\n  <body>\n";
  for (const OpmlRow& row : rows) {
    out += "    <outline";
    append_attribute(out, "type", "rss");
    append_attribute(out, "text", row.text);
    append_attribute(out, "title", row.title);
    append_attribute(out, "xmlUrl", row.xml_url);
    if (row.html_url)
      append_attribute(out, "htmlUrl", *row.html_url);
    // Written only when the person chose a title. From the text attribute alone an import couldn't
    // tell that title from the feed's own.
    if (row.name)
      append_attribute(out, "tessalyName", *row.name);
    out += "/>\n";
  }
  out += "  </body>\n</opml>\n";
  return out;
}

std::string opml_file_name(values::UtcTime now) {
  // The date is the local one, while dateCreated inside the document is in UTC, so the two can
  // differ by a day around midnight.
  return "tessaly-tack-feeds-" +
         values::format_local_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now), "%Y-%m-%d") +
         ".opml";
}

} // namespace tessalytack::feeds
