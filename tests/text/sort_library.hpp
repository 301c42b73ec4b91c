// A small library file shaped like the bookmarks' sort columns, indexes and triggers, with the sort
// functions registered, for the sort-key tests. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "support/temp_env.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

class SortLibrary {
public:
  SortLibrary();

  db::Connection& connection() { return *connection_; }
  sqlite3* handle() { return connection_->handle(); }

  // Runs statements; fails the test on an error.
  void run(const std::string& sql);
  // The error message of a statement that must fail, or "" when it succeeded.
  std::string failure_of(const std::string& sql);
  // The first column of the first row as text (hex() for blobs), none for no row or NULL.
  std::optional<std::string> text(const std::string& sql);
  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql);

  void add_bookmark(std::string_view title, std::string_view domain, bool trashed = false);

private:
  TempDir dir_;
  std::optional<db::Connection> connection_;
};

} // namespace tessalytack::testing
