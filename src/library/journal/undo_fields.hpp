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
};

template <class T> db::Value sql_value(const std::optional<T>& value) {
  return value ? db::Value{*value} : db::Value{};
}

// In the order the columns are set. url comes first: url_key and domain go with it.
inline constexpr RecordedField kRecordedFields[] = {
    {"url", [](auto& a, auto& b) { return a.url != b.url; }, [](auto& s) { return db::Value{s.url}; }},
    {"title", [](auto& a, auto& b) { return a.title != b.title; }, [](auto& s) { return db::Value{s.title}; }},
    {"notes", [](auto& a, auto& b) { return a.notes != b.notes; }, [](auto& s) { return sql_value(s.notes); }},
    {"is_favorite", [](auto& a, auto& b) { return a.is_favorite != b.is_favorite; },
     [](auto& s) { return db::Value{std::int64_t{s.is_favorite}}; }},
    {"collection_id", [](auto& a, auto& b) { return a.collection_id != b.collection_id; },
     [](auto& s) { return sql_value(s.collection_id); }},
    {"triaged_at", [](auto& a, auto& b) { return a.triaged_at != b.triaged_at; },
     [](auto& s) { return sql_value(s.triaged_at); }},
    {"deleted_at", [](auto& a, auto& b) { return a.deleted_at != b.deleted_at; },
     [](auto& s) { return sql_value(s.deleted_at); }},
    {"created_at", [](auto& a, auto& b) { return a.created_at != b.created_at; },
     [](auto& s) { return db::Value{s.created_at}; }},
    {"reading_at", [](auto& a, auto& b) { return a.reading_at != b.reading_at; },
     [](auto& s) { return sql_value(s.reading_at); }},
    {"read_at", [](auto& a, auto& b) { return a.read_at != b.read_at; }, [](auto& s) { return sql_value(s.read_at); }},
    {"reading_progress",
     [](auto& a, auto& b) {
       return std::bit_cast<std::uint64_t>(a.reading_progress) != std::bit_cast<std::uint64_t>(b.reading_progress);
     },
     [](auto& s) { return db::Value{s.reading_progress}; }},
};

inline bool address_differs(const JournalChange& change) { return change.before.url != change.after.url; }
inline bool tags_differ(const BookmarkSnapshot& a, const BookmarkSnapshot& b) { return a.tags != b.tags; }

} // namespace tessalytack::library
