// A library file in a temp folder for the edit, undo, bulk and trash tests, with writers of raw
// rows whose states the test chooses, and the undo journal that the library handle would hold.
// Test thread only.
#pragma once

#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/journal/undo_journal.hpp"
#include "offline/library_effects.hpp"
#include "records/edits.hpp"
#include "records/json_document.hpp"

#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessalytack::testing {

// A triaged live bookmark written as a raw row, unless `set` tells the row otherwise (assignments
// run after the insert, such as "deleted_at='2024-01-01T00:00:00.000Z'").
inline std::int64_t add_bookmark_row(db::Connection& connection, const std::string& url, const std::string& title,
                                     const std::string& set = "") {
  MUST(db::execute(connection,
                   "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, triaged_at) "
                   "VALUES (lower(hex(randomblob(16))), ?1, ?2, 'example.org', '2024-01-01T00:00:00.000Z', "
                   "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
                   url, title));
  const std::int64_t id = connection.last_insert_rowid();
  if (!set.empty())
    MUST(db::execute(connection, "UPDATE bookmarks SET " + set + " WHERE id=?1", id));
  return id;
}

class EditsLibrary : public ::testing::Test {
public:
  EditsLibrary() : connection_(open_fresh_library(dir_.path() / "tessalytack.db")) {}

  db::Connection& db() { return connection_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  library::UndoJournal& journal() { return journal_; }
  // What the program does after a purge: the offline folders beside the library file go.
  offline::LibraryEffects& effects() { return effects_; }

  // A triaged live bookmark unless the row is told otherwise by `set` (assignments run after the
  // insert, such as "deleted_at='2024-01-01T00:00:00.000Z'").
  std::int64_t add(const std::string& url, const std::string& title = "A title", const std::string& set = "") {
    return add_bookmark_row(db(), url, title, set);
  }

  // An address no other row of the test has.
  std::string fresh_url() { return "https://example.org/" + std::to_string(++urls_); }

  std::int64_t add_collection(const std::string& name) {
    MUST(db::execute(db(),
                     "INSERT INTO collections (uid, name, created_at) VALUES (lower(hex(randomblob(16))), ?1, "
                     "'2024-01-01T00:00:00.000Z')",
                     name));
    return db().last_insert_rowid();
  }

  // A patch as the interface sends it.
  static records::BookmarkPatch patch(std::string_view json) {
    auto read = records::read_json_text<records::BookmarkPatch>(json, records::RepeatedKeys::refused);
    if (!read) {
      ADD_FAILURE() << json << ": " << read.error().message;
      return {};
    }
    return *read;
  }

  records::Bookmark get(std::int64_t id) { return MUST(library::bookmark_by_id(db(), id)); }

  std::int64_t count(const std::string& sql) { return MUST(db::query_value<std::int64_t>(db(), sql)); }

  void run(const std::string& sql) {
    auto done = db().execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

private:
  TempDir dir_;
  db::Connection connection_;
  library::UndoJournal journal_;
  offline::LibraryEffects effects_;
  int urls_ = 0;
};

} // namespace tessalytack::testing
