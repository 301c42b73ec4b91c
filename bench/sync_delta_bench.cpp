// The first sync of a library of 100,000 bookmarks with 50,000 tag links, stamped by the
// baseline: changes_since for an empty peer with a 256 KiB budget and four batches per call,
// called until the last batch, beside the floor timed in the same run (the same rows read with one
// SELECT per table and their groups written by the same writer), with the peak resident memory
// of the delta's own work (peak_MiB). Then capture on against capture off for 10,000 inserts,
// 10,000 edits and 10,000 deletes, each in one transaction.
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"
#include "synced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/capture.hpp"
#include "sync/replica.hpp"
#include "sync/store/delta.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

using namespace tessalytack;

constexpr std::uint64_t kBudget = 256 * 1024;
constexpr std::size_t kLinks = 50'000;
const sync::Uuid kReplica = *sync::Uuid::parse("5b1f0c8e-2f4a-4d3b-9e6a-7c8d9e0f1a2b");

// The generated library with uuid uids, 50,000 links and sync on, stamped by the baseline.
bench::TemplateLibrary& synced_library() {
  static bench::TemplateLibrary instance("bench-sync-delta", bench::LibraryShape{.bookmarks = 100'000, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), kLinks, kReplica);
    return true;
  }();
  (void)prepared;
  return instance;
}

struct DeltaTally {
  std::size_t groups = 0;
  std::size_t calls = 0;
};

// With `keep_keys`, the stream's memo keeps the selected keys between the calls.
DeltaTally whole_delta(db::Connection& connection, bool keep_keys) {
  sync::DeltaMemo memo;
  std::optional<sync::DeltaCursor> cursor;
  DeltaTally tally;
  while (true) {
    ++tally.calls;
    const sync::Delta delta =
        MUST(sync::changes_since(connection, {}, cursor, kBudget, 4, keep_keys ? &memo : nullptr));
    for (const auto& batch : delta.batches)
      tally.groups += batch.groups.size();
    if (delta.batches.back().last)
      return tally;
    cursor = delta.batches.back().cursor;
  }
}

void first_sync(benchmark::State& state, bool keep_keys) {
  db::Connection& connection = synced_library().connection();
  double peak = 0;
  DeltaTally tally;
  for (auto _ : state) {
    state.PauseTiming();
    bench::restart_peak_memory();
    state.ResumeTiming();
    tally = whole_delta(connection, keep_keys);
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(bench::peak_memory_bytes()) / (1024.0 * 1024.0));
    state.ResumeTiming();
  }
  state.counters["groups"] = static_cast<double>(tally.groups);
  state.counters["calls"] = static_cast<double>(tally.calls);
  state.counters["peak_MiB"] = peak;
}

void BM_FirstSyncDelta(benchmark::State& state) { first_sync(state, true); }
// Selecting the keys anew for every call, as a stream without its memo does.
void BM_FirstSyncDeltaReselecting(benchmark::State& state) { first_sync(state, false); }

// The same rows straight from their tables, each with its record clock, written by the same writer.
void BM_FirstSyncFloor(benchmark::State& state) {
  db::Connection& connection = synced_library().connection();
  std::size_t groups = 0;
  for (auto _ : state) {
    groups = 0;
    std::string text;
    const auto flush = [&](const sync::Group& group) {
      text.clear();
      sync::write_group_json(group, text);
      benchmark::DoNotOptimize(text.data());
      ++groups;
    };
    const auto clock_at = [](const db::Row& row, int first) {
      return sync::Clock{static_cast<std::uint64_t>(MUST(row.get<std::int64_t>(first))), kReplica,
                         static_cast<std::uint64_t>(MUST(row.get<std::int64_t>(first + 1)))};
    };
    const auto value_of = [](const db::Row& row, int index) -> sync::json::Value {
      const db::Value stored = MUST(row.get<db::Value>(index));
      if (const auto* integer = std::get_if<std::int64_t>(&stored.data))
        return sync::json::Value(*integer);
      if (const auto* real = std::get_if<double>(&stored.data))
        return std::isfinite(*real) ? sync::json::Value(*real) : sync::json::Value(nullptr);
      if (const auto* text = std::get_if<std::string>(&stored.data))
        return sync::json::Value(*text);
      return sync::json::Value(nullptr);
    };
    const auto table = [&](std::string_view sql, sync::EntityKind entity, std::span<const std::string_view> fields) {
      auto statement = MUST(connection.prepare(sql));
      const int first_clock = static_cast<int>(fields.size()) + 1;
      while (MUST(statement.step())) {
        const db::Row row = statement.row();
        sync::Group group{entity, *sync::Uuid::parse(MUST(row.get<std::string>(0))), {}, std::nullopt};
        const sync::Clock clock = clock_at(row, first_clock);
        for (std::size_t place = 0; place < fields.size(); ++place)
          group.fields.push_back({std::string(fields[place]), value_of(row, static_cast<int>(place) + 1), clock});
        flush(group);
      }
    };
    table("SELECT t.uid, t.name, c.hlc, c.counter FROM tags t JOIN sync_clock c ON c.entity = 1 AND c.row = t.id AND "
          "c.field = -1 ORDER BY t.id",
          sync::EntityKind::Tag, sync::kTagFields);
    table("SELECT k.uid, k.name, k.color, k.icon, k.position_key, p.uid, c.hlc, c.counter FROM collections k "
          "LEFT JOIN collections p ON p.id = k.parent_id "
          "JOIN sync_clock c ON c.entity = 0 AND c.row = k.id AND c.field = -1 ORDER BY k.id",
          sync::EntityKind::Collection, sync::kCollectionFields);
    table("SELECT b.uid, b.url, b.title, b.description, b.image_url, b.favicon_url, b.notes, b.is_favorite, k.uid, "
          "b.triaged_at, b.deleted_at, b.source, b.source_name, b.created_at, b.reading_at, b.reading_progress, "
          "b.read_at, b.site_name, c.hlc, c.counter FROM bookmarks b LEFT JOIN collections k ON k.id = "
          "b.collection_id JOIN sync_clock c ON c.entity = 2 AND c.row = b.id AND c.field = -1 ORDER BY b.id",
          sync::EntityKind::Bookmark, sync::kBookmarkFields);
    auto links = MUST(connection.prepare(
        "SELECT b.uid, t.uid, c.hlc, c.counter FROM bookmark_tags l JOIN bookmarks b ON b.id = l.bookmark_id "
        "JOIN tags t ON t.id = l.tag_id JOIN sync_clock c ON c.entity = 3 AND c.row = l.bookmark_id AND c.field = "
        "l.tag_id ORDER BY l.bookmark_id, l.tag_id"));
    std::optional<sync::Group> pending;
    while (MUST(links.step())) {
      const db::Row row = links.row();
      const auto bookmark = *sync::Uuid::parse(MUST(row.get<std::string>(0)));
      if (pending && pending->uid != bookmark) {
        flush(*pending);
        pending.reset();
      }
      if (!pending)
        pending = sync::Group{sync::EntityKind::Link, bookmark, {}, std::nullopt};
      pending->fields.push_back({MUST(row.get<std::string>(1)), sync::json::Value(true), clock_at(row, 2)});
    }
    if (pending)
      flush(*pending);
  }
  state.counters["groups"] = static_cast<double>(groups);
}

// 10,000 inserts, edits and deletes of bookmarks in one transaction each, on a fresh copy.
void capture_round(benchmark::State& state, bool capture_on) {
  static int copies = 0;
  db::Connection connection = synced_library().copy(fmt::format("capture-{}", copies++));
  MUST(sync::attach_capture(connection));
  MUST(sync::set_capture(connection, capture_on));
  std::int64_t next = 1'000'000;
  for (auto _ : state) {
    const std::int64_t first = next;
    next += 10'000;
    const auto each = [&](std::string_view sql) {
      MUST(connection.execute_batch("BEGIN IMMEDIATE"));
      for (std::int64_t id = first; id < first + 10'000; ++id)
        MUST(db::execute(connection, sql, id));
      MUST(connection.execute_batch("COMMIT"));
    };
    each("INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at) VALUES (?1, "
         "printf('00000000-0000-4000-8000-d%011d', ?1), 'https://capture.example/' || ?1, 'T', 'capture.example', "
         "'t', 't')");
    each("UPDATE bookmarks SET title = 'Edited', notes = 'n' WHERE id = ?1");
    each("DELETE FROM bookmarks WHERE id = ?1");
  }
}

void BM_CaptureOn(benchmark::State& state) { capture_round(state, true); }
void BM_CaptureOff(benchmark::State& state) { capture_round(state, false); }

} // namespace

BENCHMARK(BM_FirstSyncDelta)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FirstSyncDeltaReselecting)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstSyncFloor)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CaptureOn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureOff)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
