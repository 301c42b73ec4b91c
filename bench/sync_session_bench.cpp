// The first sync of a library of 100,000 bookmarks with 50,000 tag links into an empty library
// between two sync sessions in this process, each over the program's own library adapter,
// through the in-process test relay, with nothing pacing the sends. Its CPU time is set against
// two floors timed in the same run on copies of the same two libraries (ratio, goal at most 1.5):
// the engine's changes_since and apply_changes called directly, page by page (floor_cpu_s), and
// the same adapter's calls made directly, page by page (store_floor_cpu_s, ratio_store). Also the
// peak resident memory of the sessions' run (peak_MiB), and how long the messages the sessions
// sent would take under the default send rates, paid in the order sent on a fake clock
// (virtual_s).
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"
#include "synced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "library_state/library_connection.hpp"
#include "offline/library_effects.hpp"
#include "sync/apply/apply.hpp"
#include "sync/capture.hpp"
#include "sync/net/send_limiter.hpp"
#include "sync/replica.hpp"
#include "sync/store/delta.hpp"
#include "sync/store/store.hpp"
#include "sync_service/sync_library.hpp"
#include "tests/support/test_runtime.hpp"
#include "tests/sync/session_network.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace tessalytack;

constexpr std::uint64_t kPageLimit = 2'097'152;
const sync::Uuid kSource = *sync::Uuid::parse("5b1f0c8e-2f4a-4d3b-9e6a-7c8d9e0f1a2b");
const sync::Uuid kTarget = *sync::Uuid::parse("9c2e1d7f-3a5b-4c6d-8e9f-0a1b2c3d4e5f");

bench::TemplateLibrary& source_library() {
  static bench::TemplateLibrary instance("bench-sync-session-from",
                                         bench::LibraryShape{.bookmarks = 100'000, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 50'000, kSource);
    return true;
  }();
  (void)prepared;
  return instance;
}

bench::TemplateLibrary& empty_library() {
  static bench::TemplateLibrary instance(
      "bench-sync-session-to", bench::LibraryShape{.bookmarks = 0, .tags = 0, .collections = 0, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 0, kTarget);
    return true;
  }();
  (void)prepared;
  return instance;
}

db::Connection copy_of(bench::TemplateLibrary& library, const std::string& name) {
  db::Connection connection = library.copy(name);
  MUST(sync::attach_capture(connection));
  return connection;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::int64_t bookmarks_in(db::Connection& connection) {
  return MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks"));
}

// What must come over whole: a group the receiver refused would leave its tag, and every link to
// it, behind.
std::string rows_in(db::Connection& connection) {
  return MUST(db::query_value<std::string>(
      connection,
      "SELECT format('%d bookmarks, %d collections, %d tags, %d links', (SELECT count(*) FROM bookmarks), "
      "(SELECT count(*) FROM collections), (SELECT count(*) FROM tags), (SELECT count(*) FROM bookmark_tags))"));
}

// The floor: the same delta read and applied batch by batch, each in a transaction with its
// covers merged, as a session does after a batch that applied whole.
void floor_sync(db::Connection& from, db::Connection& to) {
  const sync::VersionVector peer = MUST(sync::load_vector(to));
  std::optional<sync::DeltaCursor> cursor;
  sync::DeltaMemo memo;
  for (;;) {
    const auto delta = MUST(sync::changes_since(from, peer, cursor, kPageLimit, 4, &memo));
    for (const auto& batch : delta.batches) {
      MUST(to.execute_batch("BEGIN IMMEDIATE"));
      (void)MUST(sync::apply_changes(to, batch.groups));
      MUST(sync::store_vector_merge(to, batch.covers));
      MUST(to.execute_batch("COMMIT"));
    }
    if (delta.batches.empty() || delta.batches.back().last)
      return;
    cursor = delta.batches.back().cursor;
  }
}

// A copy of a library with the program's adapter over a connection of its own, keeping the library
// key in a key file beside the copy as the program does; `bench` is a second connection to the
// same file, for what the benchmark itself reads.
struct AdapterCopy {
  AdapterCopy(bench::TemplateLibrary& library, const std::string& name, const sync::Uuid& replica)
      : bench(copy_of(library, name)), path(file_of(bench)),
        db(library_db::db_state_new(adapter_connection(path), std::make_shared<offline::LibraryEffects>(),
                                    tessalytack::testing::test_runtime().make_serial())),
        adapter(db, replica, std::make_shared<std::atomic<bool>>(false), key_file(path)) {}

  static std::filesystem::path file_of(db::Connection& connection) {
    return MUST(db::query_value<std::string>(connection, "SELECT file FROM pragma_database_list WHERE name = 'main'"));
  }
  static db::Connection adapter_connection(const std::filesystem::path& path) {
    db::Connection connection = MUST(library_state::open_library_connection(path, db::OpenMode::ReadWrite));
    MUST(sync::attach_capture(connection));
    return connection;
  }
  // A fresh one: a run before may have left its key.
  static sync_service::KeyFileLink key_file(const std::filesystem::path& library) {
    const auto file = std::filesystem::path(library.string() + ".sync-key.json");
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return sync_service::KeyFileLink{file, sync::testing::kAccount};
  }

  db::Connection bench;
  std::filesystem::path path;
  std::shared_ptr<library_db::DbState> db;
  sync_service::SyncLibrary adapter;
};

// The floor through the adapters: their own calls, page by page, as a session makes them.
void store_floor_sync(sync::SessionStore& from, sync::SessionStore& to) {
  const sync::VersionVector peer = MUST(to.load_vector());
  std::optional<sync::DeltaCursor> cursor;
  for (;;) {
    const auto delta = MUST(from.changes_since(peer, cursor, kPageLimit, 4));
    for (const auto& batch : delta.batches) {
      (void)MUST(to.apply_changes(batch.groups));
      MUST(to.merge_vector(batch.covers));
    }
    if (delta.batches.empty() || delta.batches.back().last)
      return;
    cursor = delta.batches.back().cursor;
  }
}

struct Sent {
  int device;
  std::size_t length;
};

// Seconds the messages would take to leave under the program's default send rates, the two
// devices sharing the message budget, each message waiting for the one sent before it.
double paced_seconds(const std::vector<Sent>& sent) {
  const auto rates = sync::net::limiter_rates(sync::net::NetConfig{});
  const SteadyTime start{};
  SteadyTime now = start;
  std::map<int, sync::net::SendLimiter> limiters;
  for (const auto& message : sent) {
    auto [limiter, added] = limiters.try_emplace(message.device, rates, now);
    if (added)
      limiter->second.set_devices(2, now);
    for (auto wait = limiter->second.try_acquire(message.length, now); wait != sync::net::Duration::zero();
         wait = limiter->second.try_acquire(message.length, now))
      now += wait;
  }
  return std::chrono::duration<double>(now - start).count();
}

class TwoSessions : public sync::testing::SessionNetwork {
public:
  explicit TwoSessions(const std::filesystem::path& folder) : SessionNetwork(folder) {
    keep_seen_ = false;
    on_send_ = [this](const sync::testing::Endpoint& from, std::size_t length) {
      sent.push_back(Sent{from.id == sync::testing::device_id(1) ? 1 : 2, length});
    };
  }

  bool run(AdapterCopy& from, AdapterCopy& to) {
    sync::testing::Endpoint hub(from.bench, 1, sync::testing::kSessionPageLimit, &from.adapter);
    sync::testing::Endpoint member(to.bench, 2, sync::testing::kSessionPageLimit, &to.adapter);
    attach(hub);
    attach(member);
    share_library(hub, sync::crypto::Key32{7});
    open(hub);
    open(member);
    const bool settled = settle_all(10'000'000);
    endpoints_.clear();
    return settled;
  }

  std::vector<Sent> sent;
};

void BM_FirstSyncBetweenSessions(benchmark::State& state) {
  auto& from_template = source_library();
  auto& to_template = empty_library();
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection floor_from = copy_of(from_template, "floor-from");
    db::Connection floor_to = copy_of(to_template, "floor-to");
    state.ResumeTiming();
    const double floor_start = cpu_seconds();
    floor_sync(floor_from, floor_to);
    const double floor = cpu_seconds() - floor_start;

    state.PauseTiming();
    double store_floor = 0;
    std::string store_floor_rows;
    {
      AdapterCopy from(from_template, "store-floor-from", kSource);
      AdapterCopy to(to_template, "store-floor-to", kTarget);
      state.ResumeTiming();
      const double start = cpu_seconds();
      store_floor_sync(from.adapter, to.adapter);
      store_floor = cpu_seconds() - start;
      state.PauseTiming();
      store_floor_rows = rows_in(to.bench);
    }

    AdapterCopy from(from_template, "session-from", kSource);
    AdapterCopy to(to_template, "session-to", kTarget);
    const auto folder = std::filesystem::temp_directory_path() / "bench-sync-session-relay";
    TwoSessions sessions(folder);
    bench::restart_peak_memory();
    state.ResumeTiming();
    const double session_start = cpu_seconds();
    const bool settled = sessions.run(from, to);
    const double session = cpu_seconds() - session_start;
    state.PauseTiming();
    const std::string expected = rows_in(floor_from);
    const std::string floor_rows = rows_in(floor_to);
    const std::string brought = rows_in(to.bench);
    if (!settled || floor_rows != expected || store_floor_rows != expected || brought != expected) {
      const std::string failed =
          fmt::format("not the whole library came over: {} to send; the floor brought {}, the adapter's calls {}, the "
                      "sessions {} ({})",
                      expected, floor_rows, store_floor_rows, brought, settled ? "settled" : "never settled");
      state.SkipWithError(failed.c_str());
      break;
    }
    state.counters["session_cpu_s"] = session;
    state.counters["floor_cpu_s"] = floor;
    state.counters["store_floor_cpu_s"] = store_floor;
    state.counters["ratio"] = floor > 0 ? session / floor : 0;
    state.counters["ratio_store"] = store_floor > 0 ? session / store_floor : 0;
    state.counters["peak_MiB"] = static_cast<double>(bench::peak_memory_bytes()) / (1024.0 * 1024.0);
    state.counters["virtual_s"] = paced_seconds(sessions.sent);
    state.counters["messages"] = static_cast<double>(sessions.sent.size());
    state.counters["bookmarks"] = static_cast<double>(bookmarks_in(to.bench));
    state.ResumeTiming();
  }
}

} // namespace

BENCHMARK(BM_FirstSyncBetweenSessions)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
