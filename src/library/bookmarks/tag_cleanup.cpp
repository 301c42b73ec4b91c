/*
 * Finds tags whose name differs from its stored form and sorts them into those with no form left,
 * which are deleted, and groups that share a form. Each group is reduced to one surviving tag: the
 * others hand over their bookmark links and are deleted, then the survivor takes the form as its
 * name if it lacks it. Entries gather in memory along the way and are written to the settings at
 * the end, where the log is also trimmed.
 */
#include "library/bookmarks/tag_cleanup.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library_db/settings.hpp"
#include "records/json_form.hpp"
#include "values/timestamp.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace tessalytack::library {
namespace {

struct TagRow {
  std::int64_t id = 0;
  std::string uid;
  std::string name;
};

// The 32 hex digits of a uid that reads as a UUID (hyphenated or plain), lower-cased, so that
// text order is the order of the 128-bit values.
std::optional<std::string> uuid_digits(std::string_view uid) {
  std::string digits;
  // A hyphenated uid has 32 digits and 4 hyphens, 36 characters in all. Both spellings give the
  // same digits, so they compare as equal values.
  const bool hyphenated = uid.size() == 36;
  if (!hyphenated && uid.size() != 32)
    return std::nullopt;
  for (std::size_t i = 0; i < uid.size(); ++i) {
    const char c = uid[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-')
        return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return digits;
}

// UUIDs first by value, then other uids in byte order; every device picks the same survivor.
bool survives_before(const TagRow& a, const TagRow& b) {
  // When just one of the two reads as a UUID it goes first; the raw uids are compared only when
  // neither does.
  const auto ka = uuid_digits(a.uid);
  const auto kb = uuid_digits(b.uid);
  if (ka.has_value() != kb.has_value())
    return ka.has_value();
  return ka ? *ka < *kb : a.uid < b.uid;
}

records::ActivityEntry entry_for(const std::string& at, records::ActivityAction action, const TagRow& tag,
                                 std::optional<std::string> now_named, std::optional<std::string> into,
                                 TagBookmarkUids uids) {
  return records::ActivityEntry{
      at, action, tag.uid, tag.name, std::move(now_named), std::move(into), std::move(uids.listed), uids.more};
}

} // namespace

std::expected<TagBookmarkUids, db::DbError> collect_tag_bookmark_uids(db::Connection& connection, std::int64_t tag_id) {
  TagBookmarkUids uids;
  uids.listed = TRY(db::query_rows(connection,
                                   "SELECT b.uid FROM bookmark_tags bt JOIN bookmarks b ON b.id = bt.bookmark_id "
                                   "WHERE bt.tag_id = ?1 ORDER BY b.id LIMIT ?2",
                                   db::column<std::string>(0), tag_id, kListedBookmarkUids));
  const std::int64_t total =
      TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmark_tags WHERE tag_id = ?1", tag_id));
  const auto listed = static_cast<std::int64_t>(uids.listed.size());
  // With 250 links, 200 uids are listed and 50 is stored here. The test keeps a negative
  // difference from turning into a huge unsigned number.
  uids.more = total > listed ? static_cast<std::uint64_t>(total - listed) : 0;
  return uids;
}

std::expected<void, db::DbError> log_tag_cleanup(db::Connection& connection,
                                                 std::span<const records::ActivityEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    TRY(library_db::write_setting(connection, records::activity_key(entries[i], static_cast<std::uint32_t>(i)),
                                  records::to_json_text(entries[i])));
  const std::string pattern = std::string(records::activity_key_prefix) + "*";
  // Keys are ranked in descending order and those past the limit go: with 1003 entries, the three
  // smallest keys are deleted.
  TRY(db::execute(connection,
                  "DELETE FROM app_settings WHERE key GLOB ?1 AND key NOT IN "
                  "(SELECT key FROM app_settings WHERE key GLOB ?1 ORDER BY key DESC LIMIT ?2)",
                  pattern, kActivityLogLimit));
  return {};
}

std::expected<std::uint64_t, db::DbError> clean_tag_names(db::Connection& connection) {
  // A quick screen; the stored form decides. An empty name passes every other test but is no tag.
  const std::vector<TagRow> candidates = TRY(db::query_rows(
      connection,
      "SELECT id, uid, name FROM tags WHERE name GLOB '*[^ -~]*' OR instr(name, '  ') > 0 OR name <> trim(name) "
      "OR name <> lower(name) OR name = '' ORDER BY id",
      [](const db::Row& row) -> std::expected<TagRow, db::DbError> {
        return TagRow{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)), TRY(row.get<std::string>(2))};
      }));

  // These pointers reach into `candidates`, which is const and outlives them, so they stay valid.
  std::vector<const TagRow*> removed;
  std::map<std::string, std::vector<TagRow>> groups; // byte order of the stored form
  for (const TagRow& tag : candidates) {
    // A name without a form gives an empty optional, which equals no name, so it passes on to the
    // removal list.
    const std::optional<std::string> form = tag_name_form(tag.name);
    if (form == tag.name)
      continue;
    if (!form)
      removed.push_back(&tag);
    else
      groups[*form].push_back(tag);
  }
  // Leaving here also skips the trimming of the log.
  if (removed.empty() && groups.empty())
    return 0;

  // One time is taken for the whole run; its entries are told apart by their list index when the
  // keys are made.
  const std::string at = values::now_timestamp();
  std::vector<records::ActivityEntry> entries;
  for (const TagRow* tag : removed) {
    // The uids must be collected before the delete, while the tag's links can still be read.
    entries.push_back(entry_for(at, records::ActivityAction::removed, *tag, std::nullopt, std::nullopt,
                                TRY(collect_tag_bookmark_uids(connection, tag->id))));
    TRY(db::execute(connection, "DELETE FROM tags WHERE id = ?1", tag->id));
  }
  for (auto& [form, members] : groups) {
    // A tag already in form was skipped above, so the one holding this name has to be looked up to
    // take part in the choice of survivor.
    const std::optional<TagRow> existing = TRY(db::query_optional(
        connection, "SELECT id, uid FROM tags WHERE name = ?1",
        [&form](const db::Row& row) -> std::expected<TagRow, db::DbError> {
          return TagRow{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)), form};
        },
        form));
    if (existing)
      members.push_back(*existing);
    std::ranges::stable_sort(members, survives_before);
    const TagRow& survivor = members.front();
    for (std::size_t i = 1; i < members.size(); ++i) {
      const TagRow& member = members[i];
      entries.push_back(entry_for(at, records::ActivityAction::merged, member, form, survivor.uid,
                                  TRY(collect_tag_bookmark_uids(connection, member.id))));
      // A bookmark may carry both tags: with the member on bookmarks 4 and 7 and the survivor on
      // 7, only the link for 4 is added.
      TRY(db::execute(connection,
                      "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT bookmark_id, ?2 FROM bookmark_tags "
                      "WHERE tag_id = ?1 ON CONFLICT DO NOTHING",
                      member.id, survivor.id));
      TRY(db::execute(connection, "DELETE FROM tags WHERE id = ?1", member.id));
      // This changes only a tombstone that already exists for the uid, and it runs after the
      // delete of the tag.
      TRY(db::execute(connection, "UPDATE tombstones SET merged_into = ?2 WHERE uid = ?1 AND kind = 'tag'", member.uid,
                      survivor.uid));
    }
    // The rename comes after the merges because the tag that held the form may have lost to a
    // smaller uid; by now it is deleted and its name is free. The links stay where they are, so
    // the entry lists no bookmarks.
    if (survivor.name != form) {
      entries.push_back(entry_for(at, records::ActivityAction::renamed, survivor, form, std::nullopt, {}));
      TRY(db::execute(connection, "UPDATE tags SET name = ?1 WHERE id = ?2", form, survivor.id));
    }
  }
  TRY(log_tag_cleanup(connection, entries));
  // A group of three whose survivor needs the new name counts as 3: two merges and one rename.
  return entries.size();
}

} // namespace tessalytack::library
