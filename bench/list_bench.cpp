// A shared list of 5,000 links (50 sections, tags, a tenth of the links already saved) read,
// previewed against a library of 100,000 bookmarks and applied to it, each as the list commands do
// it, beside the bare floor of the same work in plain SQLite: the 5,000 address lookups and the
// inserts of the new links into a plain table in one transaction. Each reports its peak resident
// memory (peak_MiB); the apply reports the floor's time (floor_ms) and its ratio to it.
#include "bench_copies.hpp"
#include "peak_memory.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/tag_cleanup.hpp"
#include "shared_lists/list_format.hpp"
#include "shared_lists/list_library.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fmt/format.h>

namespace {

using namespace tessalytack;

constexpr std::size_t kLinks = 5'000;
constexpr std::size_t kSections = 50;

// The generated tag names are not all in the stored form the program writes. The first apply
// into such a library repairs them once (every rename re-indexing the tag's bookmarks), which is
// not the cost of an apply: the template is repaired before any copy is made.
bench::TemplateLibrary& library() {
  static bench::TemplateLibrary made("bench-lists", bench::LibraryShape{});
  static const bool repaired = [] {
    auto transaction = MUST(db::Transaction::begin(made.connection(), db::TransactionBehavior::Immediate));
    MUST(library::clean_tag_names(made.connection()));
    MUST(transaction.commit());
    return true;
  }();
  (void)repaired;
  return made;
}

// A tenth of the list's links are addresses the library holds already.
const std::string& list_text() {
  static const std::string text = [] {
    const auto saved = MUST(db::query_rows(
        library().connection(),
        "SELECT min(url) FROM bookmarks WHERE deleted_at IS NULL GROUP BY url_key ORDER BY min(id) LIMIT ?1",
        db::column<std::string>(0), static_cast<std::int64_t>(kLinks / 10)));
    nlohmann::ordered_json sections = nlohmann::ordered_json::array();
    std::size_t link = 0;
    for (std::size_t s = 0; s < kSections; ++s) {
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < kLinks / kSections; ++i, ++link) {
        const std::string url = link % 10 == 0 && link / 10 < saved.size()
                                    ? saved[link / 10]
                                    : fmt::format("https://list{}.example/{}", link % 97, link);
        items.push_back({{"type", "link"},
                         {"url", url},
                         {"title", fmt::format("Shared link {} of section {}", link, s)},
                         {"tags", {fmt::format("topic{}", link % 40), "shared"}}});
      }
      sections.push_back({{"name", fmt::format("Section {}", s)}, {"items", std::move(items)}});
    }
    return nlohmann::ordered_json{{"format", "tessaly"}, {"app", "tack"},        {"kind", "list"},
                                  {"version", "1.0"},    {"title", "Benchmark"}, {"sections", std::move(sections)}}
        .dump(2);
  }();
  return text;
}

const records::ListImportOptions kOptions{.collection = records::ListCollectionNew{"Benchmark list"},
                                          .to_inbox = true,
                                          .sections_as_tags = true,
                                          .existing_links = records::ExistingLinks::add_tags};

// The same lookups and the inserts of the new links into a plain table, in one transaction.
double bare_floor_ms(db::Connection& connection, const shared_lists::ListDocument& document) {
  MUST(connection.execute_batch("CREATE TABLE IF NOT EXISTS plain_links (id INTEGER PRIMARY KEY, url TEXT NOT NULL, "
                                "title TEXT); DELETE FROM plain_links;"));
  const auto start = std::chrono::steady_clock::now();
  auto transaction = MUST(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  for (const auto& link : document.links) {
    const auto found = MUST(db::query_optional(connection, "SELECT id FROM bookmarks WHERE url = ?1",
                                               db::column<std::int64_t>(0), link.url));
    if (!found)
      MUST(db::execute(connection, "INSERT INTO plain_links (url, title) VALUES (?1, ?2)", link.url, link.title));
  }
  MUST(transaction.commit());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double peak_mib() { return static_cast<double>(bench::peak_memory_bytes()) / (1024.0 * 1024.0); }

void BM_ReadList(benchmark::State& state) {
  const std::string& text = list_text();
  bench::restart_peak_memory();
  std::size_t links = 0;
  for (auto _ : state) {
    const auto document = MUST(shared_lists::parse_list(text));
    links = document.links.size() + document.repeated;
  }
  if (links != kLinks)
    state.SkipWithError("the list lost links");
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = peak_mib();
}

void BM_PreviewList(benchmark::State& state) {
  const auto document = MUST(shared_lists::parse_list(list_text()));
  db::Connection connection = library().copy("preview.db");
  bench::restart_peak_memory();
  std::uint32_t saved = 0;
  for (auto _ : state)
    saved = MUST(shared_lists::preview_list_against_library(connection, document, "bench")).already_saved;
  if (saved != kLinks / 10)
    state.counters["saved"] = saved;
  state.counters["peak_MiB"] = peak_mib();
}

void BM_ApplyList(benchmark::State& state) {
  double floor_ms = 0, apply_ms = 0, peak = 0;
  bool lost = false;
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection connection = library().copy("apply.db");
    const auto document = MUST(shared_lists::parse_list(list_text()));
    bench::restart_peak_memory();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto applied = MUST(shared_lists::apply_list(connection, document, kOptions, {}));
    apply_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak = std::max(peak, peak_mib());
    lost = lost ||
           applied.report.added + applied.report.already_saved + applied.report.in_trash + applied.report.repeated !=
               kLinks;
    db::Connection plain = library().copy("floor.db");
    floor_ms += bare_floor_ms(plain, document);
    state.ResumeTiming();
  }
  if (lost)
    state.SkipWithError("the apply lost links");
  state.counters["peak_MiB"] = peak;
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
  state.counters["ratio"] = apply_ms / floor_ms;
}

void one_shot(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

BENCHMARK(BM_ReadList)->Apply(one_shot);
BENCHMARK(BM_PreviewList)->Apply(one_shot);
BENCHMARK(BM_ApplyList)->Apply(one_shot);

} // namespace

BENCHMARK_MAIN();
