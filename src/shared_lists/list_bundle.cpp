/*
 * Turns chosen bookmarks and feeds into the JSON text of one list. bundle_list_text drives a
 * Writer: run() reads the items of each section and sorts them into named sections, loose items
 * and one feeds group; merged_sections() then hands over the named sections with the feeds group
 * last, and the loose items are written apart from them. The sets of addresses already taken are
 * shared by all sections, so a repeated item stays where it came first. A database error ends the
 * work and no text is returned. list_slug needs no database.
 */
#include "shared_lists/list_bundle.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "lists/clean_line.hpp"
#include "shared_lists/list_format.hpp"
#include "url/url_key.hpp"
#include "values/fold.hpp"
#include "values/white_space.hpp"

#include <nlohmann/json.hpp>

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace tessalytack::shared_lists {

namespace {

using Json = nlohmann::ordered_json;

struct Section {
  std::string name;
  // Finished JSON objects, so joining two sections only moves them.
  std::vector<Json> items;
};

std::string line_or_empty(std::string_view text) { return lists::clean_line(text, kTitleChars).value_or(""); }

// Good for one pass: run() fills the groups and merged_sections() moves them out, so it can be
// called once only, after run(). The connection and model are held by reference and the feeds by
// pointers into inputs.feeds, so all of them must outlive the writer.
class Writer {
public:
  Writer(db::Connection& connection, const records::BundleModel& model, const BundleInputs& inputs)
      : connection_(connection), model_(model) {
    // emplace keeps the first entry when two feeds share a uid.
    for (const BundleFeed& feed : inputs.feeds)
      feeds_.emplace(feed.uid, &feed);
  }

  std::expected<void, db::DbError> run() {
    feeds_section_ = lists::clean_line(model_.feeds_section, kTitleChars).value_or("Feeds");
    for (const records::BundleSection& section : model_.sections)
      TRY(take_section(section));
    return {};
  }

  std::vector<Section> merged_sections() {
    std::vector<Section> merged;
    const std::string feeds_folded = lists::lower_case(feeds_section_);
    const std::string links_word = lists::clean_line(model_.links_word, kTitleChars).value_or("links");
    for (Section& section : named_) {
      // Only when there are feeds to write does a section whose folded name matches theirs get a
      // new name, which keeps the two apart: with "Feeds" and the word "links", a tag "feeds"
      // becomes "feeds · links".
      if (!feeds_group_.empty() && lists::lower_case(section.name) == feeds_folded)
        if (auto renamed = lists::clean_line(section.name + " \u00B7 " + links_word, kTitleChars))
          section.name = std::move(*renamed);
      // Names are compared exactly and after the renaming, so "Work" and "work" stay two sections,
      // while a second "Work" adds its items behind those of the first.
      const auto same = std::ranges::find(merged, section.name, &Section::name);
      if (same == merged.end())
        merged.push_back(std::move(section));
      else
        std::ranges::move(section.items, std::back_inserter(same->items));
    }
    if (!feeds_group_.empty())
      merged.push_back({feeds_section_, std::move(feeds_group_)});
    return merged;
  }

  std::vector<Json>& loose() { return loose_; }
  std::uint64_t items() const { return items_; }
  std::uint32_t left() const { return left_; }

private:
  // The name stored in the library now wins over the one in the model, which serves when the
  // collection's row is gone, its name is null or cleaning leaves nothing of it. The result can be
  // empty.
  std::expected<std::string, db::DbError> section_name(const records::BundleSection& section) {
    if (const auto* collection = std::get_if<records::BundleOriginCollection>(&section.origin)) {
      const auto stored = TRY(db::query_optional(connection_, "SELECT name FROM collections WHERE id = ?1",
                                                 db::column<std::optional<std::string>>(0), collection->id));
      // The outer optional is empty when there is no row, the inner one when the name is null.
      if (stored && *stored)
        if (auto name = lists::clean_line(**stored, kTitleChars))
          return std::move(*name);
      return line_or_empty(section.name);
    }
    if (const auto* tag = std::get_if<records::BundleOriginTag>(&section.origin)) {
      if (auto name = lists::clean_line(tag->name, kTitleChars))
        return std::move(*name);
      return line_or_empty(section.name);
    }
    return std::string();
  }

  std::expected<void, db::DbError> take_section(const records::BundleSection& section) {
    const std::string name = TRY(section_name(section));
    std::vector<Json> kept;
    for (const records::BundleItem& item : section.items) {
      std::optional<Json> taken;
      if (const auto* bookmark = std::get_if<records::BundleItemBookmark>(&item))
        taken = TRY(bookmark_item(*bookmark));
      else
        taken = feed_item(std::get<records::BundleItemFeed>(item));
      if (taken)
        kept.push_back(std::move(*taken));
    }
    // Counts what will be written, in whichever group it lands. Vanished items are counted in
    // left_ instead; repeats and refused addresses are in neither count.
    items_ += kept.size();
    const bool feeds = std::holds_alternative<records::BundleOriginFeeds>(section.origin);
    const bool unnamed = std::holds_alternative<records::BundleOriginLinks>(section.origin);
    // The origin decides before the name does. A section whose name cleans to nothing gives its
    // items to the loose list instead of losing them, and a named section with nothing kept is
    // dropped.
    if (feeds)
      std::ranges::move(kept, std::back_inserter(feeds_group_));
    else if (unnamed || (name.empty() && !kept.empty()))
      std::ranges::move(kept, std::back_inserter(loose_));
    else if (!kept.empty())
      named_.push_back({name, std::move(kept)});
    return {};
  }

  std::expected<std::optional<Json>, db::DbError> bookmark_item(const records::BundleItemBookmark& item) {
    struct Row {
      std::string url;
      std::optional<std::string> title, description, notes;
    };
    const auto row = TRY(db::query_optional(
        connection_, "SELECT url, title, description, notes FROM bookmarks WHERE id = ?1 AND deleted_at IS NULL",
        [](const db::Row& r) -> std::expected<Row, db::DbError> {
          return Row{TRY(r.get<std::string>(0)), TRY(r.get<std::optional<std::string>>(1)),
                     TRY(r.get<std::optional<std::string>>(2)), TRY(r.get<std::optional<std::string>>(3))};
        },
        item.id));
    // A bookmark counts as vanished when its row is gone or when deleted_at is set.
    if (!row) {
      ++left_;
      return std::nullopt;
    }
    const auto names = TRY(db::query_rows(connection_,
                                          "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                                          "WHERE bt.bookmark_id = ?1 ORDER BY t.name",
                                          db::column<std::string>(0), item.id));
    // The search before adding keeps one copy when two names give the same list tag. Sorting comes
    // before the cut, because cleaning can change the order the query gave, and the cut keeps the
    // first tags in sorted order.
    std::vector<std::string> tags;
    for (const std::string& name : names)
      if (auto tag = list_tag(name); tag && std::ranges::find(tags, *tag) == tags.end())
        tags.push_back(std::move(*tag));
    std::ranges::sort(tags);
    if (tags.size() > kMaxTagsPerLink)
      tags.resize(kMaxTagsPerLink);
    // The note is taken only if the item asks for it. When it is missing or cleans to nothing, the
    // bookmark's own description steps in.
    std::optional<std::string> description;
    if (item.use_note && row->notes)
      description = lists::clean_text_block(*row->notes, kDescriptionChars);
    if (!description && row->description)
      description = lists::clean_text_block(*row->description, kDescriptionChars);
    const auto title = row->title ? lists::clean_line(*row->title, kItemTitleChars) : std::nullopt;
    auto url = vet_web_url(row->url);
    if (!url)
      return std::nullopt;
    // Links are compared by their key, or by the address itself when no key can be made. The set
    // spans all sections, and a repeat is dropped without raising left_.
    if (!link_keys_.insert(url::url_key(*url).value_or(*url)).second)
      return std::nullopt;
    Json link{{"type", "link"}, {"url", std::move(*url)}};
    if (title)
      link["title"] = *title;
    if (description)
      link["description"] = *description;
    if (!tags.empty())
      link["tags"] = tags;
    return link;
  }

  std::optional<Json> feed_item(const records::BundleItemFeed& item) {
    const auto found = feeds_.find(item.uid);
    if (found == feeds_.end()) {
      ++left_;
      return std::nullopt;
    }
    const BundleFeed& entry = *found->second;
    auto url = vet_feed_url(entry.url);
    // Feeds have a set of their own, so one address may appear both as a link and as a feed.
    if (!url || !feed_urls_.insert(*url).second)
      return std::nullopt;
    Json feed{{"type", "feed"}, {"url", std::move(*url)}};
    // A site or title that fails its check is left out, and the feed is still written.
    if (entry.site)
      if (auto site = vet_web_url(*entry.site))
        feed["site"] = std::move(*site);
    if (entry.title)
      if (auto title = lists::clean_line(*entry.title, kItemTitleChars))
        feed["title"] = std::move(*title);
    return feed;
  }

  db::Connection& connection_;
  const records::BundleModel& model_;
  std::unordered_map<std::string, const BundleFeed*> feeds_;
  std::unordered_set<std::string> link_keys_;
  std::unordered_set<std::string> feed_urls_;
  std::string feeds_section_;
  std::vector<Section> named_;
  std::vector<Json> loose_;
  std::vector<Json> feeds_group_;
  std::uint64_t items_ = 0;
  std::uint32_t left_ = 0;
};

// Stops at the largest 32-bit value instead of wrapping: 4294967296 gives 4294967295, not 0.
std::uint32_t capped(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

// "C++ Tips & Tricks" becomes "c-tips-tricks": the first "+" adds a "-", the second "+" and the
// space add nothing because the slug already ends in one, and " & " adds a single "-" in the same
// way.
std::optional<std::string> list_slug(std::string_view text) {
  const std::string lower = lists::lower_case(values::trim_white_space(text));
  std::string slug;
  const auto length = static_cast<std::int32_t>(lower.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    // Moves at past one whole character. Ill-formed bytes give a negative c, which counts as a
    // separator.
    U8_NEXT(lower.data(), at, length, c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += static_cast<char>(c);
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  // The slug is pure ASCII, so a cut by bytes cannot split a character. It can leave a "-" at the
  // end, so the trimming has to follow it.
  if (slug.size() > 64)
    slug.resize(64);
  while (!slug.empty() && slug.back() == '-')
    slug.pop_back();
  if (slug.empty())
    return std::nullopt;
  return slug;
}

std::expected<records::BundleListResult, db::DbError>
bundle_list_text(db::Connection& connection, const records::BundleModel& model, const BundleInputs& inputs) {
  Writer writer(connection, model, inputs);
  TRY(writer.run());
  const std::vector<Section> sections = writer.merged_sections();

  // An ordered_json writes its keys in the order they were added, so the order of the statements
  // below is the order in the file.
  Json list{{"format", "tessaly"}, {"app", "tack"}, {"kind", "list"}, {"version", "1.0"}};
  list["generator"] = inputs.generator;
  const std::string title = line_or_empty(model.title);
  if (const auto id = list_slug(title))
    list["id"] = *id;
  // The title is written even when empty, whereas the id, description, author, language and date
  // are left out when they have no usable value.
  list["title"] = title;
  if (const auto description = lists::clean_text_block(model.description, kDescriptionChars))
    list["description"] = *description;
  if (const auto author = lists::clean_line(model.author_name, kTitleChars))
    list["author"] = Json{{"name", *author}};
  list["license"] = "CC0-1.0";
  if (const std::string_view language = values::trim_white_space(inputs.sort_language); is_language_tag(language))
    list["language"] = std::string(language);
  if (const auto updated = parse_updated_date(inputs.date))
    list["updated"] = *updated;
  if (!sections.empty()) {
    Json written = Json::array();
    for (const Section& section : sections)
      written.push_back(Json{{"name", section.name}, {"items", section.items}});
    list["sections"] = std::move(written);
  }
  list["items"] = Json(writer.loose());

  records::BundleListResult result;
  // The replace handler puts a replacement character in place of invalid UTF-8, where the default
  // handler would throw.
  result.text = list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  result.items = capped(writer.items());
  result.left = writer.left();
  // Passing one limit is enough to withhold the text. too_big then holds the size in bytes, even
  // if it was the number of items or sections that was too high; items and left keep their counts.
  if (writer.items() > kMaxListItems || sections.size() > kMaxListSections || result.text.size() > kMaxListBytes) {
    result.too_big = capped(result.text.size());
    result.text.clear();
  }
  return result;
}

} // namespace tessalytack::shared_lists
