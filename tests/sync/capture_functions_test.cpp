// The capture functions and the hybrid logical clock on a real connection.
#include "db/rows.hpp"
#include "sync/capture.hpp"
#include "sync/schema_text.hpp"

#include <gtest/gtest.h>

namespace tessalytack::sync {
namespace {

// Checks the SQL functions that hand out clocks and counters, and the C++ calls layered on them,
// against an in-memory connection. Their state lives in the connection, so the statements of a
// test form one sequence and each answer depends on those before it. Most tests therefore walk a
// table of statements and expected answers in order. Tables are created only where stored counters
// and clocks matter, and the last test looks at the schema text alone.
class CaptureFunctions : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Connection::open_in_memory();
    ASSERT_TRUE(opened);
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(register_capture_functions(db(), {}));
  }
  db::Connection& db() { return *connection_; }
  // A failed query is reported with its SQL and then answers -999, a value no step expects, so the
  // caller's comparison fails too instead of reading an empty result.
  std::int64_t value(const std::string& sql) {
    auto answer = db::query_value<std::int64_t>(db(), sql);
    EXPECT_TRUE(answer) << sql << ": " << answer.error().message;
    return answer ? *answer : -999;
  }
  std::optional<db::Connection> connection_;
};

// A clock is the wall time in milliseconds times 65536, unless that is not above the last clock or
// the stored one passed in; then it is the higher of those plus one. Wall 1000 gives 65536000,
// while wall 500 would give 32768000, below 70000001, so the answer is 70000002. Observing 5 after
// 900000001 likewise lowers nothing.
TEST_F(CaptureFunctions, ClockFollowsTheWallAndNeverRepeats) {
  // Each step: a statement, then the value it answers, on one connection in order.
  const std::pair<const char*, std::int64_t> steps[] = {
      {"SELECT zq_sync_control('wall', 1000)", 1000},
      {"SELECT zq_hlc(NULL)", 65536000},
      {"SELECT zq_hlc(NULL)", 65536001}, // wall held still: the tie counter moves
      {"SELECT zq_hlc(70000000)", 70000001},
      {"SELECT zq_hlc_last()", 70000001},
      {"SELECT zq_sync_control('wall', 500)", 500},
      {"SELECT zq_hlc(NULL)", 70000002}, // wall set back: never down
      {"SELECT zq_sync_control('wall', 2000)", 2000},
      {"SELECT zq_hlc(NULL)", 131072000}, // wall moving on: follows it
      {"SELECT zq_sync_control('observe', 900000000)", 900000000},
      {"SELECT zq_hlc(NULL)", 900000001},
      {"SELECT zq_sync_control('observe', 5)", 5},
      {"SELECT zq_hlc(NULL)", 900000002},
      {"SELECT zq_sync_control('wall', -1)", -1},
  };
  for (const auto& [sql, expected] : steps)
    EXPECT_EQ(value(sql), expected) << sql;
  // Without the override the real clock (far past 1970) takes over.
  EXPECT_GT(value("SELECT zq_hlc(NULL)"), std::int64_t{1} << 56);
}

// Wall 0 leaves nothing above the starting clock, so the answer is the floor plus one. With -5
// taken as 0 that is 1.
TEST_F(CaptureFunctions, NegativeStoredClockCountsAsZero) {
  EXPECT_EQ(value("SELECT zq_sync_control('wall', 0)"), 0);
  EXPECT_EQ(value("SELECT zq_hlc(-5)"), 1);
}

// A counter is one more than the higher of the last one given and the stored one passed in: 41
// after 1 gives 42, but 10 after 42 gives 43. Capture reads 0 while the applying depth is above
// zero, so two begins need two ends.
TEST_F(CaptureFunctions, CountersApplyingDepthAndCapture) {
  const std::pair<const char*, std::int64_t> steps[] = {
      {"SELECT zq_sync_capture()", 0},
      {"SELECT zq_sync_control('origin', 7)", 7},
      {"SELECT zq_sync_origin()", 7},
      {"SELECT zq_sync_counter(NULL)", 1},
      {"SELECT zq_sync_counter(41)", 42},
      {"SELECT zq_sync_counter(10)", 43},
      {"SELECT zq_sync_counter_last()", 43},
      {"SELECT zq_sync_control('capture', 1)", 1},
      {"SELECT zq_sync_capture()", 1},
      {"SELECT zq_sync_control('applying', 1)", 1},
      {"SELECT zq_sync_control('applying', 1)", 1},
      {"SELECT zq_sync_control('applying', -1)", -1},
      {"SELECT zq_sync_capture()", 0},
      {"SELECT zq_sync_control('applying', -1)", -1},
      {"SELECT zq_sync_capture()", 1},
      {"SELECT zq_sync_control('applying', -1)", -1}, // never below 0
      {"SELECT zq_sync_capture()", 1},
      {"SELECT zq_sync_control('origin', 9)", 9},
      {"SELECT zq_sync_counter(NULL)", 1}, // a new origin starts its own count
  };
  for (const auto& [sql, expected] : steps)
    EXPECT_EQ(value(sql), expected) << sql;
}

// Capture is on first because two of the refused calls name its switch; the final reading of 1
// shows that neither moved it.
TEST_F(CaptureFunctions, BadArgumentsFailNamingTheFunctionAndChangeNothing) {
  ASSERT_TRUE(set_capture(db(), true));
  const std::pair<const char*, const char*> refused[] = {
      {"SELECT zq_sync_control('Capture', 0)", "zq_sync_control: Invalid parameter name: Capture"},
      {"SELECT zq_sync_control('capture', NULL)", "zq_sync_control: Invalid function parameter type NULL at index 1"},
      {"SELECT zq_sync_control(1, 0)", "zq_sync_control: Invalid function parameter type INTEGER at index 0"},
      {"SELECT zq_sync_control(CAST(x'ff' AS TEXT), 0)", "zq_sync_control: invalid UTF-8"},
      {"SELECT zq_hlc('12')", "zq_hlc: Invalid function parameter type TEXT at index 0"},
      {"SELECT zq_sync_counter(1.5)", "zq_sync_counter: Invalid function parameter type REAL at index 0"},
  };
  for (const auto& [sql, message] : refused) {
    auto answer = db::query_value<std::int64_t>(db(), sql);
    ASSERT_FALSE(answer) << sql;
    EXPECT_NE(answer.error().message.find(message), std::string::npos) << answer.error().message;
  }
  EXPECT_EQ(value("SELECT zq_sync_capture()"), 1);
  // Direct only: no trigger or view can reach the switches.
  ASSERT_TRUE(db().execute_batch("CREATE VIEW v AS SELECT zq_sync_control('capture', 0) AS x;"));
  // SQLite accepts the view without running it, so the refusal comes only when the view is
  // queried.
  EXPECT_FALSE(db::query_value<std::int64_t>(db(), "SELECT x FROM v"));
  EXPECT_EQ(value("SELECT zq_sync_capture()"), 1);
}

TEST_F(CaptureFunctions, ApplyingGuardsNestAndEndOnEveryExit) {
  ASSERT_TRUE(set_capture(db(), true));
  {
    auto outer = begin_applying(db());
    ASSERT_TRUE(outer);
    {
      auto inner = begin_applying(db());
      ASSERT_TRUE(inner);
    }
    // The inner guard has ended but the outer one still holds the depth at 1.
    EXPECT_EQ(value("SELECT zq_sync_capture()"), 0);
  }
  EXPECT_EQ(value("SELECT zq_sync_capture()"), 1);
}

TEST_F(CaptureFunctions, FlushNeverLowersAndNextClockNeedsAnOrigin) {
  // Stops before the first ALTER TABLE, since such statements need library tables like
  // collections, which this database lacks.
  ASSERT_TRUE(db().execute_batch(schema10_parts().tables.substr(0, schema10_parts().tables.find("ALTER TABLE"))));
  ASSERT_TRUE(db().execute_batch("INSERT INTO sync_vector VALUES (7, 50); INSERT INTO sync_meta VALUES ('hlc', 0);"));
  ASSERT_TRUE(sync_control(db(), "wall", 1000));
  auto off = next_clock(db());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "sync is not turned on for this library");

  ASSERT_TRUE(sync_control(db(), "origin", 7));
  // Called with NULL, the function never sees the stored 50 and counts from 1 to 40. Flushing must
  // keep the higher stored value, or counters already used would be given out again.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(db::query_value<std::int64_t>(db(), "SELECT zq_sync_counter(NULL)"));
  ASSERT_TRUE(flush_capture(db()));
  EXPECT_EQ(value("SELECT counter FROM sync_vector WHERE origin = 7"), 50);

  // Unlike the bare function, next_clock takes the stored counter into account, so it goes on from
  // 50 rather than 40.
  auto clock = next_clock(db());
  ASSERT_TRUE(clock) << clock.error().message();
  // The refused call above still took a clock: clocks never repeat.
  EXPECT_EQ(*clock, (RowClock{65536001, 7, 51}));
  // Nine more calls take counters 52 to 60 and clocks up to 65536010, which the flush then stores.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(next_clock(db()));
  ASSERT_TRUE(flush_capture(db()));
  EXPECT_EQ(value("SELECT counter FROM sync_vector WHERE origin = 7"), 60);
  EXPECT_EQ(value("SELECT value FROM sync_meta WHERE key = 'hlc'"), 65536010);
}

TEST(SyncSchemaText, StepTenSplitsAtTheCaptureMarker) {
  const auto parts = schema10_parts();
  EXPECT_TRUE(parts.tables.ends_with("ALTER TABLE collections ADD COLUMN position_key TEXT;\n"));
  EXPECT_TRUE(parts.capture.starts_with("\n-- Capture."));
  // Joining the parts must give back the whole text, so nothing is lost or doubled at the cut.
  EXPECT_EQ(std::string(parts.tables) + std::string(parts.capture), schema10_text());
  EXPECT_EQ(schema10_parts().tables.data(), parts.tables.data());
}

} // namespace
} // namespace tessalytack::sync
