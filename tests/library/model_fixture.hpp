// A fresh library file in a temp folder for the counts and duplicates tests, with a helper that
// inserts bookmark rows in any state directly. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "library/collections_fixture.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessalytack::library {

// A bookmark row to insert: live, triaged and outside Reading unless a setter says otherwise.
struct Seed {
  explicit Seed(std::string address) : url(std::move(address)) {}
  // The setters return the seed itself, so they can be chained on a temporary inside one
  // expression. Binding the result to a reference that outlives the expression would dangle.
  Seed& created(std::string at) { return created_at = std::move(at), *this; }
  Seed& site(std::string name) { return domain = std::move(name), *this; }
  Seed& key(std::optional<std::string> key) { return url_key = std::move(key), *this; }
  Seed& fav() { return favorite = true, *this; }
  // A bookmark without a triage time is in the inbox.
  Seed& inbox() { return triaged_at.reset(), *this; }
  Seed& trashed(std::string at) { return deleted_at = std::move(at), *this; }
  Seed& from(std::string name) { return source = std::move(name), *this; }
  Seed& reading(std::string at) { return reading_at = std::move(at), *this; }
  Seed& read(std::string at) { return read_at = std::move(at), *this; }
  Seed& noted(std::string text) { return notes = std::move(text), *this; }
  // Replaces the whole list, so a second call drops the names of the first.
  Seed& tagged(std::vector<std::string> names) { return tags = std::move(names), *this; }

  std::string url;
  std::string created_at = "2025-01-01T00:00:00.000Z";
  std::string domain = "example.com";
  // Not derived from url: a seed without key() is stored with a null key.
  std::optional<std::string> url_key;
  bool favorite = false;
  std::optional<std::string> triaged_at = "2025-01-02T00:00:00.000Z";
  std::optional<std::string> deleted_at;
  std::optional<std::string> source;
  std::optional<std::string> reading_at;
  std::optional<std::string> read_at;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
};

class ModelTest : public ::testing::Test {
protected:
  // Builds uid and title from the address and uses created_at for updated_at too. An address X
  // gives the title "title X".
  std::int64_t add(const Seed& r) {
    checked(db::execute(connection_,
                        "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, url_key, "
                        "is_favorite, triaged_at, deleted_at, source, reading_at, read_at, notes) "
                        "VALUES ('uid-' || ?1, ?1, 'title ' || ?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                        r.url, r.domain, r.created_at, r.url_key, r.favorite, r.triaged_at, r.deleted_at, r.source,
                        r.reading_at, r.read_at, r.notes));
    // Read before the tags are inserted, because those inserts change the connection's last row
    // id.
    const std::int64_t id = connection_.last_insert_rowid();
    for (const std::string& tag : r.tags) {
      // A tag may already exist from an earlier bookmark. The ignored insert then yields no new
      // row id, so the link below looks the tag up by name.
      checked(db::execute(connection_,
                          "INSERT OR IGNORE INTO tags (uid, name, created_at) "
                          "VALUES ('tag-' || ?1, ?1, '2025-01-01T00:00:00.000Z')",
                          tag));
      checked(db::execute(connection_,
                          "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT ?1, id FROM tags WHERE name = ?2", id,
                          tag));
    }
    return id;
  }

  void sql(const char* text) { checked(db::execute(connection_, text)); }

  // Declared before connection_, which needs the path when it is opened. Members are destroyed in
  // reverse order, so the connection goes before its folder.
  tessalytack::testing::TempDir dir_;
  db::Connection connection_ = tessalytack::testing::open_fresh_library(dir_ / "library.db");
};

} // namespace tessalytack::library
