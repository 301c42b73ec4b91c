// The bookmark fields the undo journal records and puts back, as one table shared by the undo's
// checks and its writes: each field's column, whether two snapshots differ in it, and its value
// for SQL. Any thread.
#pragma once

#include "db/value.hpp"
#include "library/journal/undo_journal.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessalytack::library {

struct RecordedField {
  std::string_view column;
  bool (*differs)(const BookmarkSnapshot&, const BookmarkSnapshot&);
  db::Value (*value)(const BookmarkSnapshot&);
  // Sets the field of the first snapshot to that of the second.
  void (*copy)(BookmarkSnapshot&, const BookmarkSnapshot&);
};

template <class T> db::Value sql_value(const std::optional<T>& value) {
  return value ? db::Value{*value} : db::Value{};
}

// In the order the columns are set. url comes first: url_key and domain go with it.
inline constexpr RecordedField kRecordedFields[] = {
    {"url", [](auto& a, auto& b) { return a.url != b.url; }, [](auto& s) { return db::Value{s.url}; },
     [](auto& into, auto& from) { into.url = from.url; }},
    {"title", [](auto& a, auto& b) { return a.title != b.title; }, [](auto& s) { return db::Value{s.title}; },
     [](auto& into, auto& from) { into.title = from.title; }},
    {"notes", [](auto& a, auto& b) { return a.notes != b.notes; }, [](auto& s) { return sql_value(s.notes); },
     [](auto& into, auto& from) { into.notes = from.notes; }},
    {"is_favorite", [](auto& a, auto& b) { return a.is_favorite != b.is_favorite; },
     [](auto& s) { return db::Value{std::int64_t{s.is_favorite}}; },
     [](auto& into, auto& from) { into.is_favorite = from.is_favorite; }},
    {"collection_id", [](auto& a, auto& b) { return a.collection_id != b.collection_id; },
     [](auto& s) { return sql_value(s.collection_id); },
     [](auto& into, auto& from) { into.collection_id = from.collection_id; }},
    {"triaged_at", [](auto& a, auto& b) { return a.triaged_at != b.triaged_at; },
     [](auto& s) { return sql_value(s.triaged_at); },
     [](auto& into, auto& from) { into.triaged_at = from.triaged_at; }},
    {"deleted_at", [](auto& a, auto& b) { return a.deleted_at != b.deleted_at; },
     [](auto& s) { return sql_value(s.deleted_at); },
     [](auto& into, auto& from) { into.deleted_at = from.deleted_at; }},
    {"created_at", [](auto& a, auto& b) { return a.created_at != b.created_at; },
     [](auto& s) { return db::Value{s.created_at}; },
     [](auto& into, auto& from) { into.created_at = from.created_at; }},
    {"reading_at", [](auto& a, auto& b) { return a.reading_at != b.reading_at; },
     [](auto& s) { return sql_value(s.reading_at); },
     [](auto& into, auto& from) { into.reading_at = from.reading_at; }},
    {"read_at", [](auto& a, auto& b) { return a.read_at != b.read_at; }, [](auto& s) { return sql_value(s.read_at); },
     [](auto& into, auto& from) { into.read_at = from.read_at; }},
    {"reading_progress",
     [](auto& a, auto& b) {
       return std::bit_cast<std::uint64_t>(a.reading_progress) != std::bit_cast<std::uint64_t>(b.reading_progress);
     },
     [](auto& s) { return db::Value{s.reading_progress}; },
     [](auto& into, auto& from) { into.reading_progress = from.reading_progress; }},
};

inline bool address_differs(const JournalChange& change) { return change.before.url != change.after.url; }
inline bool tags_differ(const BookmarkSnapshot& a, const BookmarkSnapshot& b) { return a.tags != b.tags; }

} // namespace tessalytack::library
