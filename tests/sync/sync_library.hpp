// A library file made by the program's own migrations, with sync turned on the way the sync
// service turns it on, and small helpers to fill and read it. Test thread only.
#pragma once

#include "db/rows.hpp"
#include "sync/capture.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store/turn_on.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessalytack::sync::testing {

// The text must be a valid uuid, as the result is used without a check; meant for fixed literals.
inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Uids of the test records: "00000000-0000-4000-8000-" and the kind's letter and number.
inline std::string record_uid(char kind, int number) {
  // The letter and eleven digits fill the last group of twelve: 'b' and 8 give b00000000008. The
  // kind must be a hex digit for the uid to parse.
  return fmt::format("00000000-0000-4000-8000-{:c}{:011d}", kind, number);
}

inline const Uuid kOwnReplica = uuid("11111111-1111-4111-8111-111111111111");
inline const Uuid kOtherReplica = uuid("22222222-2222-4222-8222-222222222222");

class SyncLibrary : public ::testing::Test {
protected:
  // The library is opened here, which is why connection_ is optional and db() is valid only from
  // this point on.
  void SetUp() override { connection_.emplace(tessalytack::testing::open_fresh_library(dir_ / "tessalytack.db")); }
  db::Connection& db() { return *connection_; }

  // Sync is turned on first because baseline fails without an origin. One transaction holds both
  // steps. A failed ASSERT leaves this helper but not the calling test.
  void turn_on() {
    ASSERT_TRUE(db().execute_batch("BEGIN IMMEDIATE"));
    auto on = turn_on_sync(db(), kOwnReplica);
    ASSERT_TRUE(on) << on.error().message();
    auto stamped = baseline(db());
    ASSERT_TRUE(stamped) << stamped.error().message();
    ASSERT_TRUE(db().execute_batch("COMMIT"));
  }

  void sql(std::string_view batch) {
    auto done = db().execute_batch(batch);
    ASSERT_TRUE(done) << batch << ": " << done.error().message;
  }
  // A failed query is reported and gives -1, which no row count can equal.
  std::int64_t count(std::string_view query) {
    auto value = db::query_value<std::int64_t>(db(), query);
    EXPECT_TRUE(value) << query << ": " << value.error().message;
    return value ? *value : -1;
  }

  // The name goes into the SQL as it is, so it must not contain a single quote.
  void add_tag(int id, std::string_view name) {
    sql(fmt::format("INSERT INTO tags (id, uid, name, created_at) VALUES ({}, '{}', '{}', 't')", id,
                    record_uid('a', id), name));
  }
  // Uid, address and domain all derive from the id, so different ids never clash.
  void add_bookmark(int id, std::string_view title, std::optional<int> collection = std::nullopt) {
    sql(fmt::format("INSERT INTO bookmarks (id, uid, url, title, domain, collection_id, created_at, updated_at) "
                    "VALUES ({0}, '{1}', 'https://b{0}.example/', '{2}', 'b{0}.example', {3}, '2026-01-01', 't')",
                    id, record_uid('b', id), title, collection ? std::to_string(*collection) : "NULL"));
  }
  void add_collection(int id, std::string_view name, std::optional<int> parent = std::nullopt) {
    sql(fmt::format("INSERT INTO collections (id, uid, name, created_at, position_key, parent_id) "
                    "VALUES ({0}, '{1}', '{2}', 't', 'a{0}', {3})",
                    id, record_uid('c', id), name, parent ? std::to_string(*parent) : "NULL"));
  }
  void add_link(int bookmark, int tag) { sql(fmt::format("INSERT INTO bookmark_tags VALUES ({}, {})", bookmark, tag)); }

  // Declared before the connection, so it is destroyed after it and the database is closed first.
  tessalytack::testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

} // namespace tessalytack::sync::testing
