#include "library/undo/undo_put_back.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/journal/undo_fields.hpp"
#include "metadata/domain.hpp"
#include "records/bookmark_row.hpp"
#include "url/url_key.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace tessalytack::library {
namespace {

static_assert(std::size(kRecordedFields) <= 16, "the column set of a run is a bitset of 16");

// A text as a JSON string that SQLite's ->> gives back byte for byte. Its parser stops a string
// at an escaped NUL, so a text holding one has no such form.
bool append_json_text(std::string& out, const std::string& text) {
  if (text.find('\0') != std::string::npos)
    return false;
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return true;
}

void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

// A real as [m, d] with m an integer and d a power of two, read back by m * 1.0 / d: both turn
// into doubles exactly and the quotient is representable, so SQL gets the very same bits. A
// decimal text would go through SQLite's own number parser, which does not promise that.
// Values below 2^-62 in magnitude, and the few others the check refuses, have no such form.
bool append_json_real(std::string& out, double value) {
  if (!std::isfinite(value))
    return false;
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent); // value = fraction * 2^exponent
  std::int64_t mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
  int shift = 53 - exponent; // value = mantissa / 2^shift
  while (shift > 0 && mantissa != 0 && mantissa % 2 == 0) {
    mantissa /= 2;
    --shift;
  }
  if (mantissa == 0)
    shift = 0;
  if (shift < 0) {
    if (shift < -9) // the product must stay within 63 bits
      return false;
    mantissa *= std::int64_t{1} << -shift;
    shift = 0;
  }
  if (shift > 62)
    return false;
  const std::int64_t divisor = std::int64_t{1} << shift;
  if (std::bit_cast<std::uint64_t>(static_cast<double>(mantissa) * 1.0 / static_cast<double>(divisor)) !=
      std::bit_cast<std::uint64_t>(value))
    return false; // -0.0 among them
  out += '[';
  append_integer(out, mantissa);
  out += ',';
  append_integer(out, divisor);
  out += ']';
  return true;
}

bool append_json_value(std::string& out, const db::Value& value) {
  struct Visitor {
    std::string& out;
    bool operator()(db::Null) const {
      out += "null";
      return true;
    }
    bool operator()(std::int64_t number) const {
      append_integer(out, number);
      return true;
    }
    bool operator()(double number) const { return append_json_real(out, number); }
    bool operator()(const std::string& text) const { return append_json_text(out, text); }
    bool operator()(const db::Blob&) const { return false; }
  };
  return std::visit(Visitor{out}, value.data);
}

// "[id,value,...]" for the run's columns; false when a value cannot travel exactly.
bool append_row(std::string& out, const JournalChange& change, const std::bitset<16>& columns) {
  const std::size_t start = out.size();
  out += out.empty() ? "[" : ",";
  out += '[';
  append_integer(out, change.id);
  for (std::size_t field = 1; field < std::size(kRecordedFields); ++field) {
    if (!columns.test(field))
      continue;
    out += ',';
    if (!append_json_value(out, kRecordedFields[field].value(change.before))) {
      out.resize(start);
      return false;
    }
  }
  out += ']';
  return true;
}

std::bitset<16> columns_of(const JournalChange& change) {
  std::bitset<16> columns;
  for (std::size_t field = 0; field < std::size(kRecordedFields); ++field)
    columns.set(field, kRecordedFields[field].differs(change.before, change.after));
  return columns;
}

// UPDATE bookmarks SET title=v.value->>1, ..., updated_at=?2, revision=revision+1
// FROM json_each(?1) AS v WHERE bookmarks.id=v.value->>0
std::string run_sql(const std::bitset<16>& columns) {
  std::string sql = "UPDATE bookmarks SET ";
  int element = 0;
  for (std::size_t field = 1; field < std::size(kRecordedFields); ++field) {
    if (!columns.test(field))
      continue;
    const std::string path = std::to_string(++element);
    sql += kRecordedFields[field].column;
    if (kRecordedFields[field].column == "reading_progress")
      sql += "=(v.value->>'$[" + path + "][0]')*1.0/(v.value->>'$[" + path + "][1]'), ";
    else
      sql += "=v.value->>" + path + ", ";
  }
  sql += "updated_at=?2, revision=revision+1 FROM json_each(?1) AS v WHERE bookmarks.id=v.value->>0 RETURNING ";
  sql += db::kBookmarkColumns;
  return sql;
}

// UPDATE bookmarks SET title=?3, ..., updated_at=?2, revision=revision+1
// WHERE id IN (SELECT value FROM json_each(?1))
std::string shared_run_sql(const std::bitset<16>& columns) {
  std::string sql = "UPDATE bookmarks SET ";
  int parameter = 2;
  for (std::size_t field = 1; field < std::size(kRecordedFields); ++field)
    if (columns.test(field))
      sql += fmt::format("{}=?{}, ", kRecordedFields[field].column, ++parameter);
  sql += "updated_at=?2, revision=revision+1 WHERE id IN (SELECT value FROM json_each(?1)) RETURNING ";
  sql += db::kBookmarkColumns;
  return sql;
}

// Whether every change of a run puts back the same values, its bookmarks in rising id order: a
// bulk change's undo mostly does (the trash it takes back had no time, the tag no earlier triage).
// Such a run is written with its values bound once over a plain id list, which costs half what
// taking each row's values out of its JSON element does; the rows are visited in the same order
// either way, so the change capture records them alike.
bool puts_back_shared_values(std::span<const JournalChange* const> changes, const std::bitset<16>& columns) {
  for (std::size_t i = 1; i < changes.size(); ++i) {
    if (changes[i]->id <= changes[i - 1]->id)
      return false;
    for (std::size_t field = 1; field < std::size(kRecordedFields); ++field)
      if (columns.test(field) && kRecordedFields[field].differs(changes[i]->before, changes[0]->before))
        return false;
  }
  return true;
}

// The ids of the tags named exactly so, by one statement for all the names: the bookmarks of a
// bulk change carry thousands of names between them. A name that is no tag is left out.
std::expected<std::unordered_map<std::string, std::int64_t>, db::DbError>
existing_tags(db::Connection& connection, std::span<const std::string> names) {
  std::unordered_map<std::string, std::int64_t> ids;
  std::string list = "[";
  for (const std::string& name : names) {
    const std::size_t start = list.size();
    if (start > 1)
      list += ',';
    if (append_json_text(list, name))
      continue;
    // No JSON form: a look-up of its own.
    list.resize(start);
    if (const auto id = TRY(
            db::query_optional(connection, "SELECT id FROM tags WHERE name = ?1", db::column<std::int64_t>(0), name)))
      ids.emplace(name, *id);
  }
  list += ']';
  struct Tag {
    std::string name;
    std::int64_t id;
  };
  for (auto& tag : TRY(db::query_rows(
           connection, "SELECT name, id FROM tags WHERE name IN (SELECT value FROM json_each(?1))",
           [](const db::Row& row) -> std::expected<Tag, db::DbError> {
             return Tag{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1))};
           },
           list)))
    ids.emplace(std::move(tag.name), tag.id);
  return ids;
}

// The gathered changes' tags back to their earlier lists. The undo's checks found each
// bookmark's present tags equal to those the change left, so only the difference is written:
// the links of the names the change added go, one statement per tag, and those of the names it
// took away come back. The tags of every name are looked up together; an earlier name without a
// tag gets one made, in the order set_bookmark_tags would make them, and a link stays exactly
// when its tag is one of the earlier names, as it would there; rewriting every link of ten
// thousand bookmarks to drop one tag costs several times as much.
// The tags each bookmark has afterwards go into `restored`, by tag id with their stored names.
std::expected<void, db::DbError> restore_tags(db::Connection& connection, std::span<const JournalChange* const> changes,
                                              std::string_view now,
                                              std::unordered_map<std::int64_t, std::vector<std::string>>& restored) {
  // Each earlier name as stored, formed once per name.
  std::unordered_map<std::string, std::optional<std::string>> forms;
  // Each name once: ten thousand bookmarks name the same few tags over and over.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> names;
  const auto look_up = [&](const std::string& name) {
    if (seen.insert(name).second)
      names.push_back(name);
  };
  for (const JournalChange* change : changes)
    for (const auto& name : change->before.tags)
      if (const auto [at, made] = forms.try_emplace(name); made) {
        at->second = tag_name_form(name);
        if (at->second)
          look_up(*at->second);
      }
  // The present names are stored ones already.
  for (const JournalChange* change : changes)
    for (const auto& name : change->after.tags)
      look_up(name);
  std::ranges::sort(names);
  std::unordered_map<std::string, std::int64_t> ids = TRY(existing_tags(connection, names));
  const auto earlier_id = [&](const std::string& name) -> std::optional<std::int64_t> {
    const std::optional<std::string>& form = forms.at(name);
    if (!form)
      return std::nullopt;
    return ids.at(*form);
  };
  for (const JournalChange* change : changes)
    for (const auto& name : change->before.tags)
      if (const std::optional<std::string>& form = forms.at(name); form && !ids.contains(*form))
        ids.emplace(*form, TRY(get_or_create_tag(connection, *form, now)));

  std::map<std::int64_t, std::vector<std::int64_t>> unlinked; // tag id: bookmark ids
  std::vector<TagLinkIds> linked;
  for (const JournalChange* change : changes) {
    std::vector<std::int64_t> keep;
    // The kept tags by id, with their names as stored: the forms they were found or made by.
    std::vector<std::pair<std::int64_t, const std::string*>> kept;
    for (const auto& name : change->before.tags)
      if (const auto id = earlier_id(name)) {
        keep.push_back(*id);
        kept.emplace_back(*id, &*forms.at(name));
      }
    std::ranges::sort(kept);
    kept.erase(std::ranges::unique(kept, {}, &std::pair<std::int64_t, const std::string*>::first).begin(), kept.end());
    std::vector<std::string>& names_after = restored[change->id];
    names_after.clear();
    names_after.reserve(kept.size());
    for (const auto& [id, name] : kept)
      names_after.push_back(*name);
    // A name without a tag row has no link to remove.
    std::vector<std::int64_t> present;
    for (const auto& name : change->after.tags)
      if (const auto found = ids.find(name); found != ids.end())
        present.push_back(found->second);
    for (const std::int64_t id : present)
      if (std::ranges::find(keep, id) == keep.end())
        unlinked[id].push_back(change->id);
    for (const std::int64_t id : keep)
      if (std::ranges::find(present, id) == present.end())
        linked.push_back({change->id, id});
  }
  for (const auto& [tag_id, bookmark_ids] : unlinked)
    TRY(db::execute(connection,
                    "DELETE FROM bookmark_tags WHERE tag_id = ?1 AND bookmark_id IN (SELECT value FROM json_each(?2))",
                    tag_id, values::ids_to_json(bookmark_ids)));
  TRY(insert_tag_links(connection, linked));
  return {};
}

} // namespace

std::expected<void, db::DbError> PutBacks::add(const JournalChange& change) {
  // An address change is a statement of its own, in its place: url is UNIQUE, and url_key and
  // domain are derived from it row by row.
  if (address_differs(change)) {
    TRY(finish());
    return put_back_one(change);
  }
  if (ids_.contains(change.id))
    TRY(finish());
  const Columns columns = columns_of(change);
  auto [at, made] = run_of_columns_.try_emplace(columns.to_ulong(), runs_.size());
  if (made)
    runs_.push_back(Run{.columns = columns, .rows = {}, .changes = {}});
  Run& run = runs_[at->second];
  if (!append_row(run.rows, change, columns)) {
    TRY(finish());
    return put_back_one(change);
  }
  ids_.insert(change.id);
  run.changes.push_back(&change);
  return {};
}

std::expected<void, db::DbError> PutBacks::finish() {
  std::vector<const JournalChange*> tags;
  for (Run& run : runs_) {
    if (run.changes.empty())
      continue;
    if (puts_back_shared_values(run.changes, run.columns)) {
      std::vector<std::int64_t> ids;
      ids.reserve(run.changes.size());
      for (const JournalChange* change : run.changes)
        ids.push_back(change->id);
      db::CachedStatement statement = TRY(connection_.prepare_cached(shared_run_sql(run.columns)));
      TRY(statement->bind(1, values::ids_to_json(ids)));
      TRY(statement->bind(2, now_));
      int parameter = 2;
      for (std::size_t field = 1; field < std::size(kRecordedFields); ++field)
        if (run.columns.test(field))
          TRY(statement->bind(++parameter, kRecordedFields[field].value(run.changes.front()->before)));
      TRY(keep_rows(*statement));
    } else {
      run.rows += ']';
      db::CachedStatement statement = TRY(connection_.prepare_cached(run_sql(run.columns)));
      TRY(statement->bind_all(run.rows, now_));
      TRY(keep_rows(*statement));
    }
    for (const JournalChange* change : run.changes)
      if (tags_differ(change->before, change->after))
        tags.push_back(change);
  }
  // The tags after the rows.
  std::unordered_map<std::int64_t, std::vector<std::string>> unused;
  TRY(restore_tags(connection_, tags, now_, tags_put_back_ ? *tags_put_back_ : unused));
  runs_.clear();
  run_of_columns_.clear();
  ids_.clear();
  return {};
}

std::expected<void, db::DbError> PutBacks::put_back_one(const JournalChange& change) {
  std::string sql = "UPDATE bookmarks SET ";
  std::vector<db::Value> values;
  for (const auto& field : kRecordedFields) {
    if (!field.differs(change.before, change.after))
      continue;
    sql += field.column;
    sql += "=?, ";
    values.push_back(field.value(change.before));
    if (field.column == "url") {
      sql += "url_key=?, domain=?, ";
      values.push_back(sql_value(url::url_key(change.before.url)));
      values.push_back(db::Value{metadata::domain_of_url(change.before.url)});
    }
  }
  sql += "updated_at=?, revision=revision+1 WHERE id=? RETURNING ";
  sql += db::kBookmarkColumns;
  values.push_back(db::Value{now_});
  values.push_back(db::Value{change.id});
  db::CachedStatement statement = TRY(connection_.prepare_cached(sql));
  for (std::size_t i = 0; i < values.size(); ++i)
    TRY(statement->bind(static_cast<int>(i + 1), values[i]));
  TRY(keep_rows(*statement));
  return set_tags(change);
}

std::expected<void, db::DbError> PutBacks::keep_rows(db::Statement& statement) {
  while (TRY(statement.step())) {
    records::Bookmark bookmark;
    TRY(records::read_bookmark_row(statement.row(), bookmark));
    const auto [at, first] = written_at_.try_emplace(bookmark.id, written_.size());
    if (first)
      written_.push_back(std::move(bookmark));
    else
      written_[at->second] = std::move(bookmark);
  }
  return {};
}

std::expected<void, db::DbError> PutBacks::set_tags(const JournalChange& change) {
  if (tags_differ(change.before, change.after)) {
    TRY(set_bookmark_tags(connection_, change.id, change.before.tags, now_));
    tags_put_back_.reset();
  }
  return {};
}

} // namespace tessalytack::library
