#include "transfer/bookmark_import.hpp"

#include "base/try.hpp"
#include "db/index_rebuild.hpp"
#include "db/memory_temp_store.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "db/wide_cache.hpp"
#include "library/bookmarks/bookmark_batch.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/collections/collection_tree.hpp"
#include "library/collections/collections.hpp"
#include "library/search/search_index.hpp"
#include "values/fold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <ranges>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessalytack::transfer {

namespace {

// What the library already holds under a link's exact address.
struct Saved {
  bool in_trash = false;
  std::optional<std::int64_t> collection{};
};

using FoldedPath = std::vector<std::string>;

// Where the folders of one import land: the collections as they were when it began and those it
// has made, the folders it has placed, and the paths the file's already-saved links vouch for.
struct FolderPlacer {
  std::unordered_map<std::string, std::int64_t> by_name{};
  std::unordered_map<std::int64_t, std::string> names{};
  library::CollectionParentMap parents{};
  std::map<std::pair<std::optional<std::int64_t>, std::string>, std::int64_t> placed{};
  std::map<FoldedPath, std::int64_t> learned{};

  void add(std::int64_t id, std::string name, std::optional<std::int64_t> parent) {
    by_name[values::folded(name)] = id;
    names[id] = std::move(name);
    parents[id] = parent;
  }
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// " 2", " 12", " 123": the number the import puts after a name that is taken.
bool is_counter(std::string_view text) {
  return text.size() >= 2 && text.size() <= 4 && text[0] == ' ' && all_digits(text.substr(1));
}

// Whether a folded collection name is the folded folder name or a name an import makes from it
// when that is taken: "s 2", "s (Parent)", "s (Parent) 2".
bool answers_to(std::string_view name, std::string_view segment) {
  if (!name.starts_with(segment))
    return false;
  std::string_view rest = name.substr(segment.size());
  if (rest.empty() || is_counter(rest))
    return true;
  if (!rest.starts_with(" ("))
    return false;
  const std::size_t close = rest.find(')', 2);
  if (close == std::string_view::npos || close == 2)
    return false;
  rest = rest.substr(close + 1);
  return rest.empty() || is_counter(rest);
}

FoldedPath folded_path(std::span<const std::string> path) {
  FoldedPath folded;
  for (const auto& name : path)
    folded.push_back(values::folded(name));
  return folded;
}

std::expected<FolderPlacer, db::DbError> prepare_folder_placer(db::Connection& connection,
                                                               std::span<const FileLink> links,
                                                               std::span<const std::optional<Saved>> saved) {
  FolderPlacer placer;
  struct Row {
    std::int64_t id;
    std::string name;
    std::optional<std::int64_t> parent;
  };
  auto rows = TRY(db::query_rows(connection, "SELECT id, name, parent_id FROM collections",
                                 [](const db::Row& row) -> std::expected<Row, db::DbError> {
                                   return Row{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)),
                                              TRY(row.get<std::optional<std::int64_t>>(2))};
                                 }));
  for (auto& row : rows)
    placer.add(row.id, std::move(row.name), row.parent);

  std::map<FoldedPath, std::map<std::int64_t, std::uint64_t>> votes;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!saved[i] || !saved[i]->collection || links[i].collection_path.empty())
      continue;
    FoldedPath segments = folded_path(links[i].collection_path);
    std::int64_t current = *saved[i]->collection;
    while (!segments.empty()) {
      const auto name = placer.names.find(current);
      if (name == placer.names.end() || !answers_to(values::folded(name->second), segments.back()))
        break;
      ++votes[segments][current];
      segments.pop_back();
      const auto parent = placer.parents.find(current);
      if (parent == placer.parents.end() || !parent->second)
        break;
      current = *parent->second;
    }
  }
  for (const auto& [path, counted] : votes) {
    // The most votes; of equals, the smallest id, which the map's order gives first.
    const auto best = std::ranges::max_element(counted, [](const auto& a, const auto& b) {
      return a.second < b.second || (a.second == b.second && a.first > b.first);
    });
    placer.learned[path] = best->first;
  }
  return placer;
}

// Candidate k for a folder named `own` under `parent`: the name itself, then "own (Parent)",
// "own (Parent) 2", … below a known parent, or "own 2", "own 3", … at the top.
std::string candidate_name(const FolderPlacer& placer, std::string_view own, std::optional<std::int64_t> parent,
                           std::uint64_t k) {
  if (k == 0)
    return std::string(own);
  const auto parent_name = parent ? placer.names.find(*parent) : placer.names.end();
  if (parent_name == placer.names.end())
    return fmt::format("{} {}", own, k + 1);
  if (k == 1)
    return fmt::format("{} ({})", own, parent_name->second);
  return fmt::format("{} ({}) {}", own, parent_name->second, k);
}

std::size_t depth_of(const FolderPlacer& placer, std::int64_t id) {
  return library::collection_depth(placer.parents, id);
}

std::expected<std::int64_t, db::DbError> collection_for_folders(FolderPlacer& placer, db::Connection& connection,
                                                                std::span<const std::string> path,
                                                                BookmarkImportReport& report) {
  const std::size_t levels = path.size();
  const FoldedPath folded = folded_path(path);
  std::optional<std::int64_t> parent;
  std::size_t i = 0;
  const auto take = [&](std::int64_t id, bool remember) {
    if (remember)
      placer.placed[{parent, folded[i]}] = id;
    parent = id;
  };
  while (i < levels) {
    if (const auto placed = placer.placed.find({parent, folded[i]}); placed != placer.placed.end()) {
      take(placed->second, false);
      ++i;
      continue;
    }
    // The same name under the same parent.
    bool found = false;
    for (std::uint64_t k = 0;; ++k) {
      const auto named = placer.by_name.find(values::folded(candidate_name(placer, path[i], parent, k)));
      if (named == placer.by_name.end())
        break;
      if (placer.parents[named->second] == parent) {
        take(named->second, true);
        found = true;
        break;
      }
    }
    if (found) {
      ++i;
      continue;
    }
    // A collection the file's saved links vouch for, as long as what is left fits below it.
    for (std::size_t n = levels; n > i && !found; --n) {
      const auto learned =
          placer.learned.find(FoldedPath(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(n)));
      if (learned == placer.learned.end() ||
          depth_of(placer, learned->second) + (levels - n) > library::kMaxCollectionDepth)
        continue;
      take(learned->second, n == i + 1);
      i = n;
      found = true;
    }
    if (found)
      continue;
    // The same name, when a longer vouched-for path runs through it.
    if (const auto named = placer.by_name.find(folded[i]);
        named != placer.by_name.end() &&
        depth_of(placer, named->second) + (levels - i - 1) <= library::kMaxCollectionDepth) {
      const FoldedPath prefix(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(i + 1));
      for (auto at = placer.learned.lower_bound(prefix);
           at != placer.learned.end() && std::ranges::equal(prefix, at->first | std::views::take(prefix.size()));
           ++at) {
        if (at->first.size() > prefix.size()) {
          found = true;
          break;
        }
      }
      if (found) {
        take(named->second, true);
        ++i;
        continue;
      }
    }
    // A new collection under the first free name.
    std::string name;
    for (std::uint64_t k = 0;; ++k) {
      name = candidate_name(placer, path[i], parent, k);
      if (!placer.by_name.contains(values::folded(name)))
        break;
    }
    const auto created = TRY(library::create_collection_row(connection, name, parent, std::nullopt, std::nullopt));
    placer.add(created.id, name, parent);
    std::vector<std::string> chain;
    for (const std::int64_t id : library::collection_ancestors(placer.parents, created.id) | std::views::reverse)
      chain.push_back(placer.names[id]);
    report.collections.push_back(fmt::format("{}", fmt::join(chain, "/")));
    take(created.id, true);
    ++i;
  }
  return *parent;
}

// The tag links of a batch's new bookmarks, in one statement.
std::expected<void, db::DbError> attach_tags(db::Connection& connection, std::span<const library::BatchedBookmark> rows,
                                             std::span<const FileLink* const> links, std::string_view created_at,
                                             library::TagIds& tag_ids) {
  std::vector<library::BookmarkTagNames> tags;
  tags.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!links[r]->tags.empty())
      tags.push_back({rows[r].id, links[r]->tags});
  TRY(library::add_tags_to_bookmarks(connection, tags, created_at, tag_ids));
  return {};
}

// The cache of an import that writes its pages in order: as much as the library keeps when idle.
constexpr std::int64_t kOrderedWriteCacheKib = 8192;

std::uint32_t count_u32(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
}

} // namespace

SkipCounts count_skips(const BookmarkFile& file) {
  SkipCounts counts;
  for (const auto& skipped : file.skipped) {
    ++(skipped.reason == SkipReason::not_web   ? counts.not_web
       : skipped.reason == SkipReason::invalid ? counts.invalid
                                               : counts.repeated);
    if (counts.listed.size() < kListedSkips)
      counts.listed.push_back(skipped);
  }
  return counts;
}

BookmarkFileSummary summarise_bookmark_file(const BookmarkFile& file) {
  std::unordered_set<std::string> paths;
  for (const auto& link : file.links) {
    if (link.collection_path.empty())
      continue;
    // Each name behind its length, so that no two paths join to the same key.
    std::string key;
    for (const auto& name : link.collection_path)
      (key += fmt::format("{}:", name.size())) += name;
    paths.insert(std::move(key));
  }
  return {static_cast<std::uint32_t>(file.links.size()), static_cast<std::uint32_t>(paths.size()), count_skips(file)};
}

std::expected<BookmarkImportReport, db::DbError> import_links(db::Connection& connection, const BookmarkFile& file,
                                                              bool to_inbox, values::UtcTime now,
                                                              const ImportProgress& progress) {
  const db::MemoryTempStore temp_store = TRY(db::MemoryTempStore::open(connection));
  // Ends after the transaction, so that the usual cache size comes back once the pages are clean.
  std::optional<db::SmallCache> small_cache;
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::string at = values::format_timestamp(now);

  BookmarkImportReport report;
  SkipCounts skips = count_skips(file);
  report.not_web = skips.not_web;
  report.invalid = skips.invalid;
  report.repeated = skips.repeated;
  report.skipped = std::move(skips.listed);

  std::vector<std::optional<Saved>> saved;
  saved.reserve(file.links.size());
  for (const auto& link : file.links) {
    saved.push_back(TRY(db::query_optional(
        connection, "SELECT deleted_at IS NOT NULL, collection_id FROM bookmarks WHERE url = ?1",
        [](const db::Row& row) -> std::expected<Saved, db::DbError> {
          return Saved{TRY(row.get<bool>(0)), TRY(row.get<std::optional<std::int64_t>>(1))};
        },
        link.url)));
  }
  FolderPlacer placer = TRY(prepare_folder_placer(connection, file.links, saved));
  const auto tags_before = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM tags"));
  const std::optional<std::string_view> triaged_at = to_inbox ? std::nullopt : std::optional<std::string_view>(at);

  // The triggers would index and key every row as it goes in, and again for each tag link; paused,
  // the new bookmarks are indexed in one pass before the commit. Their sort keys are made in the
  // insert itself, so that pass leaves them. Every row the pause saw is one this import made.
  auto paused = TRY(library::pause_indexing(connection));
  // A large import into a smaller library writes most of the rows the indexes will hold: they
  // are built again once the rows are in, which sorts them, instead of taking each row in turn.
  // The unique indexes stay and keep their checks.
  std::int64_t fresh_rows = 0;
  std::int64_t fresh_links = 0;
  for (std::size_t i = 0; i < file.links.size(); ++i) {
    if (!saved[i]) {
      ++fresh_rows;
      fresh_links += std::ssize(file.links[i].tags);
    }
  }
  // New rows are neither favourites, trashed nor on the reading list, and are in the inbox only
  // when asked: those partial indexes take none of them, so they stay as they are.
  constexpr std::array<std::string_view, 4> kNeverEntered = {"idx_bookmarks_favorites", "idx_bookmarks_trash",
                                                             "idx_bookmarks_reading", "idx_bookmarks_inbox"};
  const db::RebuildRule bookmark_rule{.kept = std::span(kNeverEntered).first(to_inbox ? 3 : 4)};
  auto bookmark_indexes = TRY(db::IndexRebuild::drop(connection, "bookmarks", {}, fresh_rows, bookmark_rule));
  auto tag_link_indexes = TRY(db::IndexRebuild::drop(connection, "bookmark_tags", {}, fresh_links));
  // Built again, the indexes are written in order, and so are the new rows: the cache would only
  // hold the written pages until the commit. An import that keeps its indexes up to date row by
  // row comes back to their pages all the time and keeps the whole cache.
  if (bookmark_indexes.dropped() > 0)
    small_cache.emplace(TRY(db::SmallCache::open(connection, kOrderedWriteCacheKib)));
  const auto total = count_u32(file.links.size());
  library::TagIds tag_ids;
  const library::BatchSource source{.source = "import", .updated_at = at, .triaged_at = triaged_at};
  std::vector<library::BatchedBookmark> batch;
  std::vector<const FileLink*> batch_links;
  const std::vector<std::string>* last_path = nullptr;
  std::int64_t last_collection = 0;
  for (std::size_t start = 0; start < file.links.size(); start += library::kBookmarkBatch) {
    const std::size_t end = std::min(file.links.size(), start + library::kBookmarkBatch);
    batch.clear();
    batch_links.clear();
    for (std::size_t i = start; i < end; ++i) {
      const FileLink& link = file.links[i];
      if (saved[i]) {
        ++(saved[i]->in_trash ? report.in_trash : report.existing);
        continue;
      }
      library::BatchedBookmark& row = batch.emplace_back();
      row.url = link.url;
      row.title = link.title.empty() ? link.url : link.title;
      // The links of a folder come one after the other, and all go where the first went.
      if (!link.collection_path.empty()) {
        if (last_path == nullptr || *last_path != link.collection_path) {
          last_collection = TRY(collection_for_folders(placer, connection, link.collection_path, report));
          last_path = &link.collection_path;
        }
        row.collection = last_collection;
      }
      row.created_at = link.created_at ? std::string_view(*link.created_at) : std::string_view(at);
      batch_links.push_back(&link);
    }
    TRY(library::insert_bookmark_batch(connection, source, batch));
    TRY(attach_tags(connection, batch, batch_links, at, tag_ids));
    for (const library::BatchedBookmark& row : batch)
      report.ids.push_back(row.id);
    report.added += count_u32(batch.size());
    if (progress)
      progress(count_u32(end), total);
  }
  TRY(bookmark_indexes.build());
  TRY(tag_link_indexes.build());
  TRY(library::reindex_skipped(paused, library::SortKeys::Keep));
  const auto tags_after = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM tags"));
  const std::int64_t made = tags_after - tags_before;
  report.tags = made < 0 || made > UINT32_MAX ? 0 : static_cast<std::uint32_t>(made);
  TRY(transaction.commit());
  return report;
}

} // namespace tessalytack::transfer
