// Who hears the library connection's commits: each committed transaction is told once, whether
// one statement or many; reads, a rolled-back transaction and a listener that stopped hear nothing.
#include "library_db/db_state.hpp"

#include "offline/library_effects.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tessalytack::library_db {
namespace {

// Registers two counting listeners, runs batches of SQL through the state's connection and
// compares how far the count moved with each. The table is created before the listeners are
// registered, so that write is not counted. A count is read right after its batch, so the telling
// has to be done by the time the batch returns.
TEST(CommitListeners, EachCommittedTransactionIsToldOnce) {
  testing::TempDir dir;
  db::Connection connection = MUST(db::Connection::open(dir / "commits.db", db::OpenMode::ReadWriteCreate));
  MUST(connection.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  const auto state = DbState::make(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                                   tessalytack::testing::test_runtime().make_serial());
  std::atomic<int> first = 0;
  std::atomic<int> second = 0;
  const std::uint64_t listening = state->listen_to_commits([&] { ++first; });
  (void)state->listen_to_commits([&] { ++second; });

  // Two writes between BEGIN and COMMIT count once. A savepoint opened outside a transaction
  // counts too, since its release commits.
  const struct {
    const char* sql;
    int told;
  } cases[] = {
      {"INSERT INTO t (v) VALUES ('a')", 1},
      {"BEGIN; INSERT INTO t (v) VALUES ('b'); UPDATE t SET v = 'c'; COMMIT", 1},
      {"SELECT count(*) FROM t", 0},
      {"BEGIN; INSERT INTO t (v) VALUES ('d'); ROLLBACK", 0},
      {"SAVEPOINT s; INSERT INTO t (v) VALUES ('e'); RELEASE s", 1},
  };
  for (const auto& c : cases) {
    const int before = first;
    MUST((*MUST(state->conn())).execute_batch(c.sql));
    EXPECT_EQ(first - before, c.told) << c.sql;
  }
  EXPECT_EQ(second, first);

  state->stop_listening(listening);
  MUST((*MUST(state->conn())).execute_batch("INSERT INTO t (v) VALUES ('f')"));
  // The rows told 1 + 1 + 0 + 0 + 1 = 3; the last insert reaches only the second listener.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 4);
}

} // namespace
} // namespace tessalytack::library_db
