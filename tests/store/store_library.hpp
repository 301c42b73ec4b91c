// A library file in a temp folder for the store tests, with small writers of raw rows whose
// times and states the test chooses. Test thread only.
#pragma once

#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"

#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessalytack::testing {

class StoreLibrary : public ::testing::Test {
protected:
  StoreLibrary() : connection_(open_fresh_library(dir_.path() / "tessalytack.db")) {}

  db::Connection& db() { return connection_; }
  std::filesystem::path path() const { return dir_.path() / "tessalytack.db"; }

  // A live bookmark at `created_at`, through the schema's own triggers.
  std::int64_t add_row(const std::string& url, const std::string& title, const std::string& created_at,
                       const std::string& domain = "example.org") {
    MUST(db::execute(db(),
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
                     "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?4)",
                     url, title, domain, created_at));
    return db().last_insert_rowid();
  }

  void run(const std::string& sql) {
    auto done = db().execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  std::int64_t count(const std::string& sql) { return MUST(db::query_value<std::int64_t>(db(), sql)); }

private:
  TempDir dir_;
  db::Connection connection_;
};

} // namespace tessalytack::testing
