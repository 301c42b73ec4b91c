// A fresh library file in a temp folder for the collection tests, with small helpers that set up
// rows directly and read back what the operations stored. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "library/collections/collections.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::library {

// The value of a set-up step; a failure there is a broken test, so it stops with its message.
template <typename T> T checked(std::expected<T, db::DbError> result) {
  if (!result) {
    std::fprintf(stderr, "set-up failed: %s\n", result.error().message.c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

class CollectionsTest : public ::testing::Test {
protected:
  // Inserts a collection row as an older version or another device may have left it.
  std::int64_t add_row(const std::string& name, std::optional<std::int64_t> parent = std::nullopt,
                       std::optional<std::string> key = std::nullopt) {
    checked(db::execute(connection_,
                        "INSERT INTO collections (uid, name, created_at, position_key, parent_id) "
                        "VALUES ('uid-' || ?1, ?1, '2025-01-01T00:00:00.000Z', ?2, ?3)",
                        name, key, parent));
    return connection_.last_insert_rowid();
  }

  std::int64_t add_bookmark(const std::string& url, std::optional<std::int64_t> collection, bool trashed = false) {
    checked(db::execute(connection_,
                        "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, collection_id, "
                        "deleted_at) VALUES ('uid-' || ?1, ?1, ?1, 'example.com', '2025-01-01T00:00:00.000Z', "
                        "'2025-01-01T00:00:00.000Z', ?2, ?3)",
                        url, collection,
                        trashed ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt));
    return connection_.last_insert_rowid();
  }

  void set_parent(std::int64_t id, std::optional<std::int64_t> parent) {
    checked(db::execute(connection_, "UPDATE collections SET parent_id = ?1 WHERE id = ?2", parent, id));
  }

  std::optional<std::string> key_of(std::int64_t id) {
    return checked(db::query_value<std::optional<std::string>>(
        connection_, "SELECT position_key FROM collections WHERE id = ?1", id));
  }

  std::optional<std::int64_t> parent_of(std::int64_t id) {
    return checked(db::query_value<std::optional<std::int64_t>>(connection_,
                                                                "SELECT parent_id FROM collections WHERE id = ?1", id));
  }

  std::string name_of(std::int64_t id) {
    return checked(db::query_value<std::string>(connection_, "SELECT name FROM collections WHERE id = ?1", id));
  }

  std::int64_t count_rows(const char* sql) { return checked(db::query_value<std::int64_t>(connection_, sql)); }

  // Every row of the collections table as "id name key parent", to show that nothing changed.
  std::vector<std::string> table_snapshot() {
    return checked(
        db::query_rows(connection_,
                       "SELECT id || ' ' || name || ' ' || ifnull(position_key, '-') || ' ' || ifnull(parent_id, '-') "
                       "|| ' ' || ifnull(color, '-') || ' ' || ifnull(icon, '-') FROM collections ORDER BY id",
                       db::column<std::string>(0)));
  }

  tessalytack::testing::TempDir dir_;
  db::Connection connection_ = tessalytack::testing::open_fresh_library(dir_ / "library.db");
};

} // namespace tessalytack::library
