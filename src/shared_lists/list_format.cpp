/*
 * Turns the bytes of a list file into a ListDocument, or names the one reason it is refused.
 * parse_list checks size, JSON shape and nesting, then the header, the sections and the item
 * count, and only then fills the document, so a refusal never hands back a partly read list. Until
 * the items are read, sections are held as pointers into the parsed JSON, which has to outlive
 * them. A single ItemReader takes all the items, because its record of addresses already met is
 * what merges or drops repeats across sections.
 */
#include "shared_lists/list_format.hpp"

#include "feeds/followed_feeds.hpp"
#include "lists/clean_line.hpp"
#include "url/url.hpp"
#include "url/url_key.hpp"
#include "values/fold.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::shared_lists {

namespace {

// Read as maps: a key met twice keeps its later value.
using Json = nlohmann::json;

constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kMaxAddressBytes = 2'048;

ListReadError failure(ListReadErrorKind kind) { return ListReadError{kind, {}}; }

// Null stands both for an absent member and for one of another type, since get_ptr gives null when
// the value isn't a string. The pointer reaches into object and lasts only as long as that does.
const std::string* string_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end())
    return nullptr;
  return found->get_ptr<const std::string*>();
}

// Containers nested deeper than the limit, the top level counting as 1; walked without recursion.
bool too_deep(const Json& top) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&top, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured())
      continue;
    // A container at depth 127 passes and one at depth 128 ends the walk. Scalars were passed over
    // above, so a string inside the 127th container is no further level.
    if (depth > kMaxDepth)
      return true;
    for (const Json& child : *value)
      if (child.is_structured())
        pending.emplace_back(&child, depth + 1);
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_ascii_digit); }

std::optional<std::string> line_member(const Json& object, std::string_view key, std::size_t limit) {
  const std::string* text = string_member(object, key);
  return text == nullptr ? std::nullopt : lists::clean_line(*text, limit);
}

std::optional<std::string> block_member(const Json& object, std::string_view key, std::size_t limit) {
  const std::string* text = string_member(object, key);
  return text == nullptr ? std::nullopt : lists::clean_text_block(*text, limit);
}

// The reason for a refusal is dropped: an unusable homepage, author or site address just goes
// missing, whereas a link's own address is counted by read_link.
std::optional<std::string> web_member(const Json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  if (text == nullptr)
    return std::nullopt;
  auto vetted = vet_web_url(*text);
  return vetted ? std::optional<std::string>(std::move(*vetted)) : std::nullopt;
}

// The elements of an "items" member: none for absent or null; NotAList for another type.
std::expected<const Json*, ListReadError> items_of(const Json& object) {
  const auto found = object.find("items");
  if (found == object.end() || found->is_null())
    return nullptr;
  if (!found->is_array())
    return std::unexpected(failure(ListReadErrorKind::not_a_list));
  return &*found;
}

// The caller makes sure object is a JSON object, because items() of an array would yield indexes
// as keys. Nested objects aren't entered; each level is counted with its own table.
template <std::size_t N>
std::uint32_t unrecognised_keys(const Json& object, const std::array<std::string_view, N>& known) {
  std::uint32_t count = 0;
  for (const auto& [key, value] : object.items())
    if (std::ranges::find(known, std::string_view(key)) == known.end())
      ++count;
  return count;
}

// These tables serve only to count unknown keys and never stop the reading. A key the reader
// learns to use has to be added here too, or files of a newer minor version would report it as
// skipped.
constexpr std::array<std::string_view, 16> kTopKeys = {
    "$schema",     "format", "app",     "kind",     "version", "generator", "id",       "title",
    "description", "author", "license", "language", "updated", "homepage",  "sections", "items"};
constexpr std::array<std::string_view, 2> kAuthorKeys = {"name", "url"};
constexpr std::array<std::string_view, 2> kSectionKeys = {"name", "items"};
constexpr std::array<std::string_view, 5> kLinkKeys = {"type", "url", "title", "description", "tags"};
constexpr std::array<std::string_view, 4> kFeedKeys = {"type", "url", "site", "title"};

// One run of items waiting to be read. The name is empty for loose items and for a section whose
// name didn't clean to text, so both are treated alike; items is null when there is no array.
struct Section {
  std::optional<std::string> name;
  const Json* items = nullptr;
};

// Appends items to the document and recognises repeats. It holds a reference, so the document must
// outlive it, and links must be added through it alone or the indexes in link_keys_ would stop
// matching.
class ItemReader {
public:
  explicit ItemReader(ListDocument& document) : document_(document) {}

  // Unknown keys are counted before the item is vetted, so a refused or repeated item still adds
  // to skipped_details.
  void read(const Json& element, const std::optional<std::string>& section) {
    const std::string* type = element.is_object() ? string_member(element, "type") : nullptr;
    if (type != nullptr && *type == "link") {
      if (document_.newer)
        document_.skipped_details += unrecognised_keys(element, kLinkKeys);
      read_link(element, section);
    } else if (type != nullptr && *type == "feed") {
      if (document_.newer)
        document_.skipped_details += unrecognised_keys(element, kFeedKeys);
      read_feed(element, section);
    } else {
      ++document_.skipped_items;
    }
  }

private:
  void refused(UrlRefusal refusal) { ++(refusal == UrlRefusal::not_web ? document_.not_web : document_.invalid); }

  // Links and feeds share one numbering, so their mixed order can be recovered from two vectors:
  // link, feed, link get 0, 1, 2. It has to be asked for before the push, and refused or repeated
  // items use up no number.
  std::uint32_t next_position() const {
    return static_cast<std::uint32_t>(document_.links.size() + document_.feeds.size());
  }

  void read_link(const Json& item, const std::optional<std::string>& section) {
    const std::string* address = string_member(item, "url");
    if (address == nullptr) {
      ++document_.invalid;
      return;
    }
    auto url = vet_web_url(*address);
    if (!url) {
      refused(url.error());
      return;
    }
    std::vector<std::string> tags;
    if (const auto found = item.find("tags"); found != item.end() && found->is_array())
      for (const Json& each : *found)
        if (const auto* text = each.get_ptr<const std::string*>(); text != nullptr && tags.size() < kMaxTagsPerLink)
          if (auto tag = list_tag(*text); tag && std::ranges::find(tags, *tag) == tags.end())
            tags.push_back(std::move(*tag));
    // Repeats are matched by url_key, or by the vetted address where there is no key. The key is
    // only for matching; the document stores the address.
    std::string key = url::url_key(*url).value_or(*url);
    if (const auto earlier = link_keys_.find(key); earlier != link_keys_.end()) {
      // The first occurrence keeps its address, title, description and position, and the repeat
      // gives only tags and a section. A link under A with tag x and again under B with tag y
      // becomes one link with sections A and B, tags x and y, and adds 1 to repeated.
      ListLink& first = document_.links[earlier->second];
      for (std::string& tag : tags)
        if (first.tags.size() < kMaxTagsPerLink && std::ranges::find(first.tags, tag) == first.tags.end())
          first.tags.push_back(std::move(tag));
      if (section && std::ranges::find(first.sections, *section) == first.sections.end())
        first.sections.push_back(*section);
      ++document_.repeated;
      return;
    }
    // The size before the push is the index the link is about to get. An index stays valid when
    // the vector grows, which a pointer into it would not.
    link_keys_.emplace(std::move(key), document_.links.size());
    ListLink link;
    link.url = std::move(*url);
    link.tags = std::move(tags);
    if (section)
      link.sections.push_back(*section);
    link.title = line_member(item, "title", kItemTitleChars);
    link.description = block_member(item, "description", kDescriptionChars);
    link.position = next_position();
    document_.links.push_back(std::move(link));
  }

  void read_feed(const Json& item, const std::optional<std::string>& section) {
    const std::string* address = string_member(item, "url");
    if (address == nullptr) {
      ++document_.invalid;
      return;
    }
    auto url = vet_feed_url(*address);
    if (!url) {
      refused(url.error());
      return;
    }
    // Feeds are matched by their exact serialised address, not by url_key. A repeat adds nothing
    // to the first, so a feed keeps only the section it was first met in.
    if (!feed_urls_.insert(*url).second) {
      ++document_.repeated;
      return;
    }
    ListFeed feed;
    feed.url = std::move(*url);
    feed.title = line_member(item, "title", kItemTitleChars);
    feed.site = web_member(item, "site");
    feed.section = section;
    feed.position = next_position();
    document_.feeds.push_back(std::move(feed));
  }

  ListDocument& document_;
  std::unordered_map<std::string, std::size_t> link_keys_;
  std::unordered_set<std::string> feed_urls_;
};

} // namespace

std::string list_read_error_message(const ListReadError& error) {
  switch (error.kind) {
  case ListReadErrorKind::not_a_list:
    return "This file isn't a Tessaly list";
  case ListReadErrorKind::needs_newer_app:
    return "This list needs a newer Tessaly Tack";
  case ListReadErrorKind::other_app:
    return fmt::format("This list is for Tessaly app \"{}\"", error.app);
  case ListReadErrorKind::too_big:
    return "A list is at most 2 MB and 5,000 items";
  case ListReadErrorKind::empty:
    return "This list is empty";
  case ListReadErrorKind::unreadable:
    break;
  }
  return "The file could not be read";
}

bool is_app_token(std::string_view text) {
  if (text.empty() || text.size() > 32 || !(text[0] >= 'a' && text[0] <= 'z'))
    return false;
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; });
}

// Looser than an app token: up to 64 characters, and a digit may come first.
bool is_list_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || text[0] == '-')
    return false;
  return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; });
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, ListReadError> parse_list_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos)
    return std::unexpected(failure(ListReadErrorKind::not_a_list));
  const std::string_view major = text.substr(0, dot);
  const std::string_view minor = text.substr(dot + 1);
  const auto leading_zero = [](std::string_view number) { return number.size() > 1 && number[0] == '0'; };
  if (!all_digits(major) || !all_digits(minor) || leading_zero(major) || leading_zero(minor))
    return std::unexpected(failure(ListReadErrorKind::not_a_list));
  // The major part is judged as text and never converted, so no run of digits can overflow. Order
  // matters: 2.12345 needs a newer app, because the major part is settled before the minor part's
  // length is looked at.
  if (major.size() > 9)
    return std::unexpected(failure(ListReadErrorKind::needs_newer_app));
  if (major == "0")
    return std::unexpected(failure(ListReadErrorKind::not_a_list));
  if (major != "1")
    return std::unexpected(failure(ListReadErrorKind::needs_newer_app));
  if (minor.size() > 4)
    return std::unexpected(failure(ListReadErrorKind::not_a_list));
  return std::pair<std::uint32_t, std::uint32_t>{1, static_cast<std::uint32_t>(std::stoul(std::string(minor)))};
}

// Checks the shape only, not whether the language exists: pt-BR passes as two letters, then a part
// of 2 to 8 letters or digits. An empty part fails, which covers empty text and a leading, doubled
// or trailing dash.
bool is_language_tag(std::string_view text) {
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    const bool fits =
        part == 0 ? (piece.size() == 2 || piece.size() == 3) && std::ranges::all_of(piece, is_ascii_letter)
                  : piece.size() >= 2 && piece.size() <= 8 &&
                        std::ranges::all_of(piece, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
    if (!fits)
      return false;
    if (dash == std::string_view::npos)
      return true;
    start = dash + 1;
    ++part;
  }
}

std::optional<std::string> parse_updated_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  // Digits are tested before the conversion because stoi would accept a sign or leading space, and
  // throws where it finds no number.
  for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_ascii_digit(text[at]))
      return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) {
    return std::stoi(std::string(text.substr(at, length)));
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  // This knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 doesn't.
  if (!date.ok())
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::expected<std::string, UrlRefusal> vet_web_url(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  if (trimmed.size() > kMaxAddressBytes)
    return std::unexpected(UrlRefusal::invalid);
  auto parsed = url::Url::parse(trimmed);
  if (!parsed)
    return std::unexpected(UrlRefusal::invalid);
  // The scheme is judged before the host, so a mailto address counts as not_web and not as
  // invalid.
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return std::unexpected(UrlRefusal::not_web);
  if (!parsed->has_host() || parsed->host().empty())
    return std::unexpected(UrlRefusal::invalid);
  if (!parsed->username().empty() || !parsed->password().empty())
    return parsed->without_credentials().href();
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    // U8_NEXT moves at past a whole code point and makes c negative for ill-formed UTF-8, so such
    // bytes lead to the serialised form too. The byte limit above keeps the length well within
    // int32_t.
    U8_NEXT(trimmed.data(), at, length, c);
    if (c < 0 || lists::is_white_space_char(static_cast<char32_t>(c)) ||
        lists::is_control_char(static_cast<char32_t>(c)))
      return parsed->href();
  }
  return std::string(trimmed);
}

std::expected<std::string, UrlRefusal> vet_feed_url(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  if (trimmed.size() > kMaxAddressBytes)
    return std::unexpected(UrlRefusal::invalid);
  if (auto accepted = feeds::check_feed_url(trimmed))
    return accepted->href();
  // A web address refused for its host (the local network) is as unusable as a broken one.
  auto parsed = url::Url::parse(trimmed);
  if (!parsed || parsed->scheme() == "http" || parsed->scheme() == "https")
    return std::unexpected(UrlRefusal::invalid);
  return std::unexpected(UrlRefusal::not_web);
}

std::optional<std::string> list_tag(std::string_view text) {
  // Lower-casing can change the length of a text, so the character limit is applied to its result.
  return lists::clean_line(lists::lower_case(text), kTagChars);
}

std::expected<ListDocument, ListReadError> parse_list(std::string_view bytes) {
  using enum ListReadErrorKind;
  if (bytes.size() > kMaxListBytes)
    return std::unexpected(failure(too_big));
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests
  // for.
  const Json top = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (top.is_discarded() || too_deep(top) || !top.is_object())
    return std::unexpected(failure(not_a_list));

  const std::string* format = string_member(top, "format");
  if (format == nullptr || *format != "tessaly")
    return std::unexpected(failure(not_a_list));
  const std::string* app = string_member(top, "app");
  if (app == nullptr || !is_app_token(*app))
    return std::unexpected(failure(not_a_list));
  // The app is settled before kind and version, so a list for another app is reported as such
  // whatever its version.
  if (*app != "tack")
    return std::unexpected(ListReadError{other_app, *app});
  const std::string* kind = string_member(top, "kind");
  if (kind == nullptr || !is_app_token(*kind))
    return std::unexpected(failure(not_a_list));
  if (*kind != "list")
    return std::unexpected(failure(needs_newer_app));
  const std::string* version_text = string_member(top, "version");
  if (version_text == nullptr)
    return std::unexpected(failure(not_a_list));
  const auto version = parse_list_version(*version_text);
  if (!version)
    return std::unexpected(version.error());
  auto title = line_member(top, "title", kTitleChars);
  if (!title)
    return std::unexpected(failure(not_a_list));

  std::vector<Section> sections;
  const Json* section_objects = nullptr;
  if (const auto found = top.find("sections"); found != top.end() && !found->is_null()) {
    if (!found->is_array() || !std::ranges::all_of(*found, [](const Json& each) { return each.is_object(); }))
      return std::unexpected(failure(not_a_list));
    if (found->size() > kMaxListSections)
      return std::unexpected(failure(too_big));
    section_objects = &*found;
    for (const Json& object : *found) {
      const Json* items = nullptr;
      if (auto read = items_of(object))
        items = *read;
      else
        return std::unexpected(read.error());
      sections.push_back({line_member(object, "name", kTitleChars), items});
    }
  }
  // Loose items go in after all the sections, so when a link stands in both places the one in the
  // section is the first and the loose one is the repeat.
  if (auto loose = items_of(top))
    sections.push_back({std::nullopt, *loose});
  else
    return std::unexpected(loose.error());
  // Raw elements are counted, good or bad, before any is read: 5,000 pass and 5,001 are refused. A
  // list whose items all turn out bad is therefore not empty, but a document with counts and no
  // links or feeds.
  std::size_t elements = 0;
  for (const Section& section : sections)
    elements += section.items == nullptr ? 0 : section.items->size();
  if (elements > kMaxListItems)
    return std::unexpected(failure(too_big));
  if (elements == 0)
    return std::unexpected(failure(empty));

  ListDocument document;
  document.title = std::move(*title);
  if (const auto found = top.find("author"); found != top.end() && found->is_object()) {
    document.author_name = line_member(*found, "name", kTitleChars);
    document.author_url = web_member(*found, "url");
  }
  document.description = block_member(top, "description", kDescriptionChars);
  document.license = line_member(top, "license", kLicenseChars);
  if (const std::string* language = string_member(top, "language"); language != nullptr && is_language_tag(*language))
    document.language = *language;
  if (const std::string* updated = string_member(top, "updated"))
    document.updated = parse_updated_date(*updated);
  document.homepage = web_member(top, "homepage");
  if (const std::string* id = string_member(top, "id"); id != nullptr && is_list_id(*id))
    document.id = *id;
  document.generator = line_member(top, "generator", kGeneratorChars);
  document.version = fmt::format("{}.{}", version->first, version->second);
  // Counts sections, not distinct names: two sections with the same name make 2, and a named
  // section without items counts as well.
  document.sections = static_cast<std::uint32_t>(
      std::ranges::count_if(sections, [](const Section& section) { return section.name.has_value(); }));
  // The major part is 1 by now, so a minor part above 0 marks a newer file. The flag has to be set
  // before the items are read, because ItemReader looks at it to decide whether to count unknown
  // keys.
  if (version->second != 0) {
    document.newer = true;
    document.skipped_details += unrecognised_keys(top, kTopKeys);
    if (const auto found = top.find("author"); found != top.end() && found->is_object())
      document.skipped_details += unrecognised_keys(*found, kAuthorKeys);
    if (section_objects != nullptr)
      for (const Json& object : *section_objects)
        document.skipped_details += unrecognised_keys(object, kSectionKeys);
  }
  ItemReader reader(document);
  for (const Section& section : sections)
    if (section.items != nullptr)
      for (const Json& element : *section.items)
        reader.read(element, section.name);
  return document;
}

} // namespace tessalytack::shared_lists
