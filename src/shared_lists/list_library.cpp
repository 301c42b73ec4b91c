/*
 * Compares a list that has been read with the bookmarks, feeds and collections in the database,
 * and writes it there. preview_list_against_library only reads: it marks each item as new, saved,
 * in the trash or followed, and arranges the items in groups. apply_list looks everything up again
 * inside its own transaction instead of relying on an earlier preview, then adds links in batches,
 * tags them, and follows the chosen feeds. Both use the same lookups by address and by collection
 * name, so they judge an unchanged library alike.
 */
#include "shared_lists/list_library.hpp"

#include "base/try.hpp"
#include "db/memory_temp_store.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "feeds/followed_feeds.hpp"
#include "library/bookmarks/bookmark_batch.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/tag_cleanup.hpp"
#include "library/collections/collections.hpp"
#include "library/search/search_index.hpp"
#include "lists/clean_line.hpp"
#include "metadata/domain.hpp"
#include "url/url.hpp"
#include "values/fold.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

namespace tessalytack::shared_lists {

namespace {

// The address has to equal the stored one exactly. The second column tells a bookmark in the trash
// from a live one.
constexpr std::string_view kBookmarkByUrl = "SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url = ?1";
constexpr std::string_view kFeedByUrl = "SELECT uid FROM feeds WHERE url = ?1";

std::uint32_t count_u32(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

struct SavedLink {
  std::int64_t id = 0;
  bool in_trash = false;
};

std::expected<std::optional<SavedLink>, db::DbError> saved_link(db::Connection& connection, const std::string& url) {
  return db::query_optional(
      connection, kBookmarkByUrl,
      [](const db::Row& row) -> std::expected<SavedLink, db::DbError> {
        return SavedLink{TRY(row.get<std::int64_t>(0)), TRY(row.get<bool>(1))};
      },
      url);
}

std::expected<std::optional<std::string>, db::DbError> followed_feed(db::Connection& connection,
                                                                     const std::string& url) {
  return db::query_optional(connection, kFeedByUrl, db::column<std::string>(0), url);
}

// Section tags first, then the link's own, distinct, at most 20.
std::vector<std::string> tags_of(const ListLink& link, bool sections_as_tags) {
  std::vector<std::string> tags;
  // Takes an optional so that a section name which cleans to nothing is simply passed over. Once
  // 20 tags are in, later ones are dropped without a count, so section tags can crowd out the
  // link's own.
  const auto add = [&](std::optional<std::string> tag) {
    if (tag && tags.size() < kMaxTagsPerLink && std::ranges::find(tags, *tag) == tags.end())
      tags.push_back(std::move(*tag));
  };
  if (sections_as_tags)
    for (const std::string& section : link.sections)
      add(section_tag(section));
  for (const std::string& tag : link.tags)
    add(tag);
  return tags;
}

// An item together with what is needed to order and group it; only the item itself goes into the
// preview.
struct PreviewRecord {
  std::optional<std::string> section;
  std::uint32_t position = 0;
  records::ListPreviewItem item;
  bool is_link = false;
};

} // namespace

// Cleaned the same way as a link's own tags, so a section News and a tag news come out equal and
// tags_of keeps one of them.
std::optional<std::string> section_tag(std::string_view name) { return list_tag(name); }

records::ListPreviewOutcome preview_refusal(const ListReadError& error) {
  switch (error.kind) {
  case ListReadErrorKind::not_a_list:
    return records::ListNotAList{};
  case ListReadErrorKind::needs_newer_app:
    return records::ListNeedsNewerApp{};
  case ListReadErrorKind::other_app:
    return records::ListOtherApp{error.app};
  case ListReadErrorKind::too_big:
    return records::ListTooBig{};
  case ListReadErrorKind::empty:
    return records::ListEmpty{};
  case ListReadErrorKind::unreadable:
    break;
  }
  return records::ListUnreadable{};
}

std::expected<std::optional<records::ListPreviewCollection>, db::DbError> collection_named(db::Connection& connection,
                                                                                           std::string_view name) {
  // Names are compared folded, in code and not in the query. Only the wanted name is trimmed, and
  // if several collections match, the one with the lowest id wins.
  const std::string wanted = values::folded(values::trim_white_space(name));
  const auto collections = TRY(db::query_rows(
      connection, "SELECT id, name FROM collections ORDER BY id",
      [](const db::Row& row) -> std::expected<records::ListPreviewCollection, db::DbError> {
        return records::ListPreviewCollection{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      }));
  for (const auto& collection : collections)
    if (values::folded(collection.name) == wanted)
      return collection;
  return std::nullopt;
}

std::expected<records::ListPreview, db::DbError>
preview_list_against_library(db::Connection& connection, const ListDocument& document, std::string_view source) {
  records::ListPreview preview;
  preview.meta = {document.title,   document.description, document.author_name, document.author_url,
                  document.license, document.language,    document.updated,     document.homepage,
                  document.id,      document.generator,   document.version};
  preview.source = lists::clean_line(source, 255).value_or("");
  preview.newer = document.newer;
  preview.links = count_u32(document.links.size());
  preview.feeds = count_u32(document.feeds.size());
  preview.sections = document.sections;
  preview.repeated = document.repeated;
  preview.not_web = document.not_web;
  preview.invalid = document.invalid;
  preview.skipped_details = document.skipped_details;
  preview.skipped_items = document.skipped_items;

  std::vector<PreviewRecord> records;
  records.reserve(document.links.size() + document.feeds.size());
  for (const ListLink& link : document.links) {
    records::ListPreviewItem item{.kind = records::ListItemKind::link,
                                  .url = link.url,
                                  .title = link.title,
                                  .host = metadata::domain_of_url(link.url)};
    if (const auto saved = TRY(saved_link(connection, link.url))) {
      item.status = saved->in_trash ? records::ListItemStatus::in_trash : records::ListItemStatus::saved;
      ++(saved->in_trash ? preview.in_trash : preview.already_saved);
      item.bookmark_id = saved->id;
    }
    if (!link.sections.empty())
      ++preview.sectioned_links;
    // A link can stand in several sections but is shown once, under the first of them. In
    // apply_list all its sections can still become tags.
    records.push_back({link.sections.empty() ? std::nullopt : std::optional(link.sections.front()), link.position,
                       std::move(item), true});
  }
  for (const ListFeed& feed : document.feeds) {
    records::ListPreviewItem item{.kind = records::ListItemKind::feed,
                                  .url = feed.url,
                                  .title = feed.title,
                                  .host = metadata::domain_of_url(feed.url),
                                  .site = feed.site};
    if (auto uid = TRY(followed_feed(connection, feed.url))) {
      item.status = records::ListItemStatus::followed;
      item.feed_uid = std::move(*uid);
      ++preview.feeds_followed;
    } else {
      preview.new_feeds.push_back({feed.url, feed.title, feed.site, feed.section});
    }
    records.push_back({feed.section, feed.position, std::move(item), false});
  }
  // Each link was counted as saved, as in the trash or as neither, so this can't drop below zero:
  // 10 links with 3 saved and 1 in the trash leave 6 new.
  preview.new_links = preview.links - preview.already_saved - preview.in_trash;
  preview.existing_collection = TRY(collection_named(connection, document.title));

  // Links were collected first and feeds after them; their shared position numbers bring back the
  // order in which they were read.
  std::ranges::stable_sort(records, {}, &PreviewRecord::position);
  // The first group has no name and takes the items outside any named section. Being there from
  // the start, it stays ahead of the named groups, which follow in the order they are first met.
  std::vector<records::ListPreviewGroup> groups(1);
  std::vector<bool> has_link(1, false);
  for (PreviewRecord& record : records) {
    std::size_t at = 0;
    if (record.section) {
      const auto found = std::ranges::find(groups, record.section, &records::ListPreviewGroup::name);
      // The index is worked out before the push, which can invalidate found. For a new name it
      // equals the old size, which is just where the new group lands; has_link grows in step so
      // that both share one index.
      at = static_cast<std::size_t>(found - groups.begin());
      if (found == groups.end()) {
        groups.push_back({record.section, std::nullopt, {}});
        has_link.push_back(false);
      }
    }
    has_link[at] = has_link[at] || record.is_link;
    groups[at].items.push_back(std::move(record.item));
  }
  // Only links take tags, so a group that holds nothing but feeds gets none.
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i].name && has_link[i])
      groups[i].tag = section_tag(*groups[i].name);
  // This has to wait until the tags are set, because erasing shifts the groups away from their
  // places in has_link. Only the nameless group can be empty here, as the others were made for an
  // item.
  std::erase_if(groups, [](const records::ListPreviewGroup& group) { return group.items.empty(); });
  preview.groups = std::move(groups);
  return preview;
}

// All changes belong to one transaction, and a failing step returns before the commit. Links
// already saved or in the trash are never inserted again, and only new bookmarks are put into the
// chosen collection.
std::expected<AppliedList, db::DbError> apply_list(db::Connection& connection, const ListDocument& document,
                                                   const records::ListImportOptions& options,
                                                   const ListProgress& progress) {
  const db::MemoryTempStore temp_store = TRY(db::MemoryTempStore::open(connection));
  // Immediate takes SQLite's write lock at the start, so no other connection can change the
  // library between the lookups below and the writes that depend on them.
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::string at = values::now_timestamp();
  AppliedList applied;
  records::ImportListReport& report = applied.report;
  report.repeated = document.repeated;
  report.not_web = document.not_web;
  report.invalid = document.invalid;
  report.skipped_items = document.skipped_items;

  // A new collection's name waits here until the first new link needs it, so a list that adds no
  // links leaves no empty collection behind.
  std::optional<std::string> pending_collection;
  if (const auto* existing = std::get_if<records::ListCollectionExisting>(&options.collection)) {
    report.collection_id = TRY(db::query_row(connection, "SELECT id FROM collections WHERE id = ?1",
                                             db::column<std::int64_t>(0), existing->id));
  } else if (const auto* named = std::get_if<records::ListCollectionNew>(&options.collection)) {
    const std::string name(values::trim_white_space(named->name));
    if (const auto found = TRY(collection_named(connection, name)))
      report.collection_id = found->id;
    else
      pending_collection = name;
  }

  // Entries are put in serialised form because feed.url is in that form; one that doesn't parse is
  // passed over. The leave_out entries are compared as they stand, so they have to equal the
  // link's url exactly.
  std::unordered_set<std::string> follow;
  for (const std::string& entry : options.follow_feeds)
    if (const auto parsed = url::Url::parse(values::trim_white_space(entry)))
      follow.insert(parsed->href());
  const std::unordered_set<std::string> leave_out(options.leave_out.begin(), options.leave_out.end());

  // Holds one entry for each link, empty or not, so that an index into document.links fits here
  // too.
  std::vector<std::vector<std::string>> tags;
  tags.reserve(document.links.size());
  for (const ListLink& link : document.links)
    tags.push_back(tags_of(link, options.sections_as_tags));
  if (std::ranges::any_of(tags, [](const auto& each) { return !each.empty(); }))
    TRY(library::clean_tag_names(connection));

  // Only a view of at, which therefore has to outlive the batches; it is empty when the links are
  // to go to the inbox.
  const std::optional<std::string_view> triaged_at =
      options.to_inbox ? std::nullopt : std::optional<std::string_view>(at);
  const library::BatchSource source{
      .source = "list", .source_name = document.title, .updated_at = at, .triaged_at = triaged_at};
  // Each row would be indexed by the triggers as it goes in; paused, the new rows are indexed
  // in one pass before the commit. Their sort keys are made in the insert itself.
  auto paused = TRY(library::pause_indexing(connection));
  const std::uint32_t total = count_u32(document.links.size());
  library::TagIds tag_ids;
  std::vector<library::BatchedBookmark> batch;
  // The links of a batch that take tags, in list order: a saved bookmark's id, or the place of a
  // new one in the batch.
  struct Tagging {
    std::size_t link = 0;
    std::optional<std::int64_t> saved{};
    std::size_t row = 0;
  };
  std::vector<Tagging> taggings;
  std::vector<library::BookmarkTagNames> tag_names;
  std::unordered_set<std::int64_t> saved_tagged;
  for (std::size_t start = 0; start < document.links.size(); start += library::kBookmarkBatch) {
    const std::size_t end = std::min(document.links.size(), start + library::kBookmarkBatch);
    batch.clear();
    taggings.clear();
    for (std::size_t i = start; i < end; ++i) {
      const ListLink& link = document.links[i];
      // Rows gathered in the current batch aren't in the table yet, so this lookup can't find
      // them. That works because parse_list has already merged repeated addresses.
      const auto saved = TRY(saved_link(connection, link.url));
      if (saved && !saved->in_trash) {
        ++report.already_saved;
        if (options.existing_links == records::ExistingLinks::add_tags && !tags[i].empty())
          taggings.push_back({.link = i, .saved = saved->id});
      } else if (saved) {
        ++report.in_trash;
      } else if (!leave_out.contains(link.url)) {
        // Runs at most once: after the reset, later links take the id from the report.
        if (pending_collection) {
          const auto created = TRY(library::create_collection_row(connection, *pending_collection, std::nullopt,
                                                                  std::nullopt, std::nullopt));
          report.collection_id = created.id;
          pending_collection.reset();
        }
        if (!tags[i].empty())
          taggings.push_back({.link = i, .row = batch.size()});
        // A link without a title is saved with its address as the title.
        batch.push_back({.url = link.url,
                         .title = link.title ? std::string_view(*link.title) : std::string_view(link.url),
                         .description = link.description,
                         .collection = report.collection_id,
                         .created_at = at});
      }
    }
    // Has to come before the tagging, which takes the ids of new bookmarks from the batch.
    TRY(library::insert_bookmark_batch(connection, source, batch));

    tag_names.clear();
    saved_tagged.clear();
    for (const Tagging& tagging : taggings) {
      tag_names.push_back({tagging.saved.value_or(batch[tagging.row].id), tags[tagging.link]});
      if (tagging.saved)
        saved_tagged.insert(*tagging.saved);
    }
    // Builds a JSON array so that one bound parameter carries any number of ids: 7 and 9 give
    // [7,9]. A size of 1 means only the bracket is there and no update is needed.
    std::string gained_saved = "[";
    for (const std::int64_t id : TRY(library::add_tags_to_bookmarks(connection, tag_names, at, tag_ids)))
      if (saved_tagged.contains(id))
        gained_saved += fmt::format("{}{}", gained_saved.size() > 1 ? "," : "", id);
    // A saved link moves on only when it gained a tag it did not have.
    if (gained_saved.size() > 1)
      TRY(db::execute(connection,
                      "UPDATE bookmarks SET revision=revision+1, updated_at=?1 WHERE id IN (SELECT value FROM "
                      "json_each(?2))",
                      at, gained_saved + "]"));

    for (const library::BatchedBookmark& row : batch)
      applied.added.push_back(row.id);
    report.added += count_u32(batch.size());
    // Reports links looked at, not links added, and does so before the commit, so the full total
    // doesn't yet mean that anything is stored.
    if (progress)
      progress(count_u32(end), total);
  }
  TRY(library::reindex_skipped(paused, library::SortKeys::Keep));

  for (const ListFeed& feed : document.feeds) {
    // Tested before the person's choice, so a feed already followed is counted even if it wasn't
    // chosen. One that is neither followed nor chosen appears in no count.
    if (TRY(followed_feed(connection, feed.url))) {
      ++report.feeds_already;
      continue;
    }
    if (!follow.contains(feed.url))
      continue;
    // The feed is inserted without the list's title; the title goes back to the caller beside the
    // new uid.
    const auto followed = TRY(feeds::insert_feed(connection, feed.url, std::nullopt, feeds::FeedDestination::feeds));
    ++report.feeds_followed;
    if (feed.title)
      applied.feed_titles.emplace_back(followed.uid, *feed.title);
  }
  TRY(transaction.commit());
  return applied;
}

} // namespace tessalytack::shared_lists
