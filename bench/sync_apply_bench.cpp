// Applying another device's batches, each beside its floor timed in the same run on a copy of
// the same library: 10,000 new bookmarks in one batch against the same rows inserted by one
// prepared INSERT each (ratio, goal at most 4), 10,000 single-field edits against as many plain
// UPDATEs (ratio, goal at most 4), both in one transaction with the triggers live and capture off
// for the floor. Then a batch of 20,000 groups on a library of 100,000 bookmarks: how long the
// library lock is held for its transaction, min and max of five runs (goal at most 3 s), beside
// the same changes as plain statements.
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "remote_groups.hpp"
#include "synced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/apply.hpp"
#include "sync/capture.hpp"
#include "sync/replica.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tessalytack;
using Seconds = std::chrono::duration<double>;

// Size of the batches in the first two benchmarks, and the step by which the edits' counters are
// lifted above the inserts' counters.
constexpr std::int64_t kRows = 10'000;
const sync::Uuid kReplica = *sync::Uuid::parse("5b1f0c8e-2f4a-4d3b-9e6a-7c8d9e0f1a2b");
// Stamps the clocks of all the groups built here, while kReplica is handed to make_synced, so a
// batch carries a different replica's id than the library it lands in. Both literals are
// dereferenced unchecked and must stay parseable.
const sync::Uuid kSender = *sync::Uuid::parse("9c2e1d7f-3a5b-4c6d-8e9f-0a1b2c3d4e5f");

// Wall-clock milliseconds in the high bits, the low 16 bits zero. Callers add small offsets to
// keep clocks distinct: up to 65,535 stays within the same millisecond, and more carries into the
// milliseconds, so an offset of 420,000 lands 6 ms ahead.
std::uint64_t now_hlc() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(millis.count()) << 16;
}

using bench::whole_remote_bookmark;
std::string new_uid(std::int64_t number) { return bench::remote_uid(number); }
std::string new_url(std::int64_t number) { return bench::remote_url(number); }

// A small library with sync on, as the batches of the first two benchmarks land in.
bench::TemplateLibrary& small_library() {
  static bench::TemplateLibrary instance(
      "bench-sync-apply", bench::LibraryShape{.bookmarks = 2'000, .tags = 100, .collections = 30, .trashed = 0});
  // A static initialised by a lambda, so the links and the baseline are made once, on the first
  // call; later calls hand back the same prepared template. The cast to void only keeps the unused
  // flag from raising a warning.
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 1'000, kReplica);
    return true;
  }();
  (void)prepared;
  return instance;
}

// Gives a round its own library to change, so that the template stays as it was for the next copy.
// Capture is attached here for both sides; the floors turn it off afterwards with set_capture.
db::Connection fresh_copy(bench::TemplateLibrary& library, const std::string& name) {
  db::Connection connection = library.copy(name);
  MUST(sync::attach_capture(connection));
  return connection;
}

// Times from before BEGIN IMMEDIATE until COMMIT has returned. IMMEDIATE takes SQLite's write lock
// at the start and not at the first write, so the result covers the whole time the lock is held.
// The body must not begin a transaction of its own, as SQLite does not nest BEGIN.
Seconds timed_transaction(db::Connection& connection, const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  MUST(connection.execute_batch("BEGIN IMMEDIATE"));
  body();
  MUST(connection.execute_batch("COMMIT"));
  return std::chrono::steady_clock::now() - start;
}

// Dividing two durations gives a plain number: 0.200 s applied over a floor of 0.080 s reports a
// ratio of 2.5.
void report(benchmark::State& state, Seconds applied, Seconds floor) {
  state.counters["apply_ms"] = applied.count() * 1000;
  state.counters["floor_ms"] = floor.count() * 1000;
  state.counters["ratio"] = applied / floor;
}

// The loop also builds the batch and makes two copies, so the time the framework prints covers
// more than the work compared; the counters set by report hold the comparison.
void BM_RemoteInserts(benchmark::State& state) {
  // Starts at the largest duration so that the first round replaces it; after that only a faster
  // round does.
  Seconds best_apply = Seconds::max();
  Seconds best_floor = Seconds::max();
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::uint64_t hlc = now_hlc();
    std::vector<sync::Group> batch;
    batch.reserve(kRows);
    // Both parts of the clock rise with the number: bookmark 0 gets hlc and counter 1, bookmark
    // 9,999 gets hlc + 9,999 and counter 10,000.
    for (std::int64_t number = 0; number < kRows; ++number)
      batch.push_back(whole_remote_bookmark(number, sync::Clock{hlc + static_cast<std::uint64_t>(number), kSender,
                                                                static_cast<std::uint64_t>(number + 1)}));
    // The copy is made before the timer starts, so its file work is not counted against either
    // side.
    db::Connection applying = fresh_copy(small_library(), fmt::format("inserts-apply-{}", round));
    best_apply = std::min(best_apply, timed_transaction(applying, [&] {
                            const auto outcome = MUST(sync::apply_changes(applying, batch));
                            benchmark::DoNotOptimize(outcome.bookmark_ids.data());
                          }));

    db::Connection plain = fresh_copy(small_library(), fmt::format("inserts-floor-{}", round));
    MUST(sync::set_capture(plain, false));
    best_floor = std::min(
        best_floor, timed_transaction(plain, [&] {
          // One statement per row, where ?2 feeds the url as well as the domain and url_key
          // computed from it, so the floor pays for those functions too.
          for (std::int64_t number = 0; number < kRows; ++number)
            MUST(db::execute(plain,
                             "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, "
                             "notes, is_favorite, collection_id, triaged_at, deleted_at, source, source_name, "
                             "created_at, reading_at, reading_progress, read_at, site_name, domain, url_key, "
                             "updated_at) VALUES (?1, ?2, ?3, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, "
                             "NULL, '2026-03-01T10:00:00.000Z', NULL, 0.0, NULL, NULL, zq_domain(?2), "
                             "zq_url_key(?2), ?4)",
                             new_uid(number), new_url(number), fmt::format("Remote page {}", number),
                             "2026-03-01T10:00:00.000Z"));
        }));
  }
  report(state, best_apply, best_floor);
}

void BM_RemoteEdits(benchmark::State& state) {
  Seconds best_apply = Seconds::max();
  Seconds best_floor = Seconds::max();
  int round = 0;
  for (auto _ : state) {
    ++round;
    // Both copies first gain the same 10,000 bookmarks, outside the timing.
    db::Connection applying = fresh_copy(small_library(), fmt::format("edits-apply-{}", round));
    db::Connection plain = fresh_copy(small_library(), fmt::format("edits-floor-{}", round));
    const std::uint64_t hlc = now_hlc();
    std::vector<sync::Group> inserts;
    for (std::int64_t number = 0; number < kRows; ++number)
      inserts.push_back(
          whole_remote_bookmark(number, sync::Clock{hlc, kSender, static_cast<std::uint64_t>(number + 1)}));
    // The returned time is dropped, as this is only preparation. Both copies get their rows
    // through apply_changes with capture still attached, so they enter the timed part in the same
    // state.
    for (db::Connection* connection : {&applying, &plain})
      timed_transaction(*connection, [&] { MUST(sync::apply_changes(*connection, inserts)); });
    std::vector<sync::Group> edits;
    // Each edit is stamped after the insert of its row. The inserts share one hlc with counters 1
    // to 10,000; edit 0 gets hlc + 1 and counter 10,001, edit 9,999 gets hlc + 10,000 and counter
    // 20,000.
    for (std::int64_t number = 0; number < kRows; ++number)
      edits.push_back(sync::Group{sync::EntityKind::Bookmark,
                                  *sync::Uuid::parse(new_uid(number)),
                                  {{"title", fmt::format("Edited {}", number),
                                    sync::Clock{hlc + 1 + static_cast<std::uint64_t>(number), kSender,
                                                static_cast<std::uint64_t>(kRows + number + 1)}}},
                                  std::nullopt});
    best_apply = std::min(best_apply, timed_transaction(applying, [&] {
                            const auto outcome = MUST(sync::apply_changes(applying, edits));
                            benchmark::DoNotOptimize(outcome.bookmark_ids.data());
                          }));
    // Turned off only now, after the inserts, so that the two copies differ in capture for the
    // timed edits alone.
    MUST(sync::set_capture(plain, false));
    // Row ids are looked up before the timer starts, so the floor updates by primary key, while
    // the batch names its bookmarks by uid. The floor then runs one UPDATE for each id found here.
    const auto ids = MUST(db::query_rows(plain, "SELECT id FROM bookmarks WHERE uid LIKE '%-e%' ORDER BY uid",
                                         db::column<std::int64_t>(0)));
    best_floor = std::min(best_floor, timed_transaction(plain, [&] {
                            for (std::size_t at = 0; at < ids.size(); ++at)
                              MUST(db::execute(plain,
                                               "UPDATE bookmarks SET title = ?1, revision = revision + 1, "
                                               "updated_at = ?3 WHERE id = ?2",
                                               fmt::format("Edited {}", at), ids[at], "2026-03-01T10:00:00.000Z"));
                          }));
  }
  report(state, best_apply, best_floor);
}

// 10,000 edits of existing bookmarks, 5,000 new bookmarks and 5,000 link groups in one batch.
void BM_LargeBatchLockHold(benchmark::State& state) {
  static bench::TemplateLibrary library("bench-sync-apply-large",
                                        bench::LibraryShape{.bookmarks = 100'000, .trashed = 0});
  static const bool prepared = [] {
    // The second argument is the number of tag links to make, here 50,000 against the small
    // library's 1,000.
    bench::make_synced(library.connection(), 50'000, kReplica);
    return true;
  }();
  (void)prepared;
  // One copy serves all the rounds, and the floor has one too, so changes pile up from round to
  // round. That is why the ids, numbers and counters below all depend on the round.
  db::Connection connection = fresh_copy(library, "large");
  // Up to 20 tag uids, shared by the link groups and the floor. The list must not be empty, since
  // ids are taken modulo its size.
  const auto tags =
      MUST(db::query_rows(connection, "SELECT uid FROM tags ORDER BY id LIMIT 20", db::column<std::string>(0)));
  db::Connection plain = fresh_copy(library, "large-floor");
  MUST(sync::set_capture(plain, false));
  std::vector<double> runs;
  std::vector<double> floors;
  int round = 0;
  for (auto _ : state) {
    const std::uint64_t hlc = now_hlc();
    // Each round uses 20,000 counters from a base 100,000 higher than the last: round 0 takes 1 to
    // 20,000, round 1 takes 100,001 to 120,000, so no counter comes twice.
    std::uint64_t counter = static_cast<std::uint64_t>(round) * 100'000;
    const auto clock = [&] {
      ++counter;
      return sync::Clock{hlc + counter, kSender, counter};
    };
    std::vector<sync::Group> batch;
    batch.reserve(20'000);
    // Each round edits rows no earlier round touched: 1 to 10,000 first, 40,001 to 50,000 in the
    // fifth. With 100,000 bookmarks the range would run out after ten rounds.
    const std::int64_t first = 1 + static_cast<std::int64_t>(round) * 10'000;
    // The uid is built from the row id, 1 giving a last part of b00000000001. The floor updates by
    // id, so both sides change the same bookmarks only while the library's uids follow this
    // pattern.
    for (std::int64_t id = first; id < first + 10'000; ++id)
      batch.push_back(sync::Group{sync::EntityKind::Bookmark,
                                  *sync::Uuid::parse(fmt::format("00000000-0000-4000-8000-b{:011d}", id)),
                                  {{"title", fmt::format("Edited {}", id), clock()}},
                                  std::nullopt});
    // Numbers go on from the previous round, 5,000 to 9,999 in round 1, so these stay new
    // bookmarks in a library that keeps the earlier ones.
    for (std::int64_t number = 0; number < 5'000; ++number)
      batch.push_back(whole_remote_bookmark(round * 5'000 + number, clock()));
    // A link group carries the bookmark's uid, with the tag's uid as field name and true as value.
    // These are the first 5,000 of the bookmarks edited in the same batch; with 20 tags, id 21
    // gets tags[1].
    for (std::int64_t id = first; id < first + 5'000; ++id)
      batch.push_back(sync::Group{sync::EntityKind::Link,
                                  *sync::Uuid::parse(fmt::format("00000000-0000-4000-8000-b{:011d}", id)),
                                  {{tags[static_cast<std::size_t>(id) % tags.size()], true, clock()}},
                                  std::nullopt});
    const Seconds held = timed_transaction(connection, [&] {
      const auto outcome = MUST(sync::apply_changes(connection, batch));
      benchmark::DoNotOptimize(outcome.bookmark_ids.data());
    });
    runs.push_back(held.count());
    // The same changes as plain statements on the floor's copy, capture off.
    floors.push_back(timed_transaction(plain, [&] {
                       // Runs the three kinds of change in the batch's order and over the same
                       // ranges, all in one transaction, so its length compares with the time held
                       // above.
                       for (std::int64_t id = first; id < first + 10'000; ++id)
                         MUST(db::execute(plain,
                                          "UPDATE bookmarks SET title = ?1, revision = revision + 1, updated_at = ?3 "
                                          "WHERE id = ?2",
                                          fmt::format("Edited {}", id), id, "2026-03-01T10:00:00.000Z"));
                       for (std::int64_t number = round * 5'000; number < (round + 1) * 5'000; ++number)
                         MUST(db::execute(plain,
                                          "INSERT INTO bookmarks (uid, url, title, is_favorite, created_at, "
                                          "reading_progress, domain, url_key, updated_at) VALUES (?1, ?2, ?3, 0, ?4, "
                                          "0.0, zq_domain(?2), zq_url_key(?2), ?4)",
                                          new_uid(number), new_url(number), fmt::format("Remote page {}", number),
                                          "2026-03-01T10:00:00.000Z"));
                       // OR IGNORE because the library already has links, and a pair that exists
                       // must not stop the run. The tag's id is looked up by uid inside the
                       // timing.
                       for (std::int64_t id = first; id < first + 5'000; ++id)
                         MUST(db::execute(plain,
                                          "INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, "
                                          "(SELECT id FROM tags WHERE uid = ?2))",
                                          id, tags[static_cast<std::size_t>(id) % tags.size()]));
                     }).count());
    // Moves on only after both sides have run, as the floor reads the round for its ranges too.
    ++round;
  }
  state.counters["groups"] = 20'000;
  // Dereferencing the smallest element needs at least one run, which the fixed iteration count
  // provides.
  state.counters["min_s"] = *std::ranges::min_element(runs);
  state.counters["max_s"] = *std::ranges::max_element(runs);
  state.counters["floor_min_s"] = *std::ranges::min_element(floors);
  state.counters["floor_max_s"] = *std::ranges::max_element(floors);
}

} // namespace

// The count is fixed because every round makes two library copies; the counters then show the best
// of three.
BENCHMARK(BM_RemoteInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoteEdits)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeBatchLockHold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
