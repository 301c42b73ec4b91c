// Sort keys: how many keys per second the collator makes for titles of mixed scripts, and how long
// a full sort-language change takes on a library of 100,000 bookmarks with the whole schema.
#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "library_db/schema.hpp"
#include "library_state/library_connection.hpp"
#include "sorting/collator.hpp"
#include "sorting/sort_keys.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tessalytack;

constexpr int kTitles = 100'000;

// Titles of two to seven words drawn from Latin with accents, Cyrillic, Greek, Japanese, Chinese and
// Arabic word lists, with numbers among them; the same titles on every run.
std::vector<std::string> mixed_titles(int count) {
  static const std::vector<std::vector<const char*>> scripts = {
      {"Straße", "café", "Äpfel", "naïve", "Ångström", "über", "crème", "façade", "Zürich", "ciudad"},
      {"Ёлка", "новости", "Москва", "жизнь", "книга", "программа", "Россия", "щука"},
      {"οδός", "ΣΟΦΟΣ", "Αθήνα", "ελληνικά", "φιλοσοφία", "ιστορία"},
      {"東京", "ニュース", "ひらがな", "カタカナ", "日本語", "漢字"},
      {"北京", "中文", "新闻", "学习", "电脑"},
      {"مرحبا", "العربية", "كتاب", "مدينة"},
      {"guide", "Release", "notes", "How", "to", "build", "the", "Linux", "desktop", "2024"},
  };
  std::mt19937 random(20250314);
  std::vector<std::string> titles;
  titles.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string title;
    const int words = 2 + static_cast<int>(random() % 6);
    for (int w = 0; w < words; ++w) {
      const auto& script = scripts[random() % scripts.size()];
      if (!title.empty())
        title.push_back(' ');
      title += script[random() % script.size()];
    }
    if (random() % 3 == 0)
      title += fmt::format(" {}", random() % 1000);
    titles.push_back(std::move(title));
  }
  return titles;
}

void BM_SortKeys(benchmark::State& state) {
  const std::vector<std::string> titles = mixed_titles(kTitles);
  sorting::Collator collator = sorting::collator_for_language("en");
  sorting::SortKey key;
  for (auto _ : state) {
    for (const std::string& title : titles) {
      if (!collator.sort_key(title, key))
        state.SkipWithError("a title did not get a key");
      benchmark::DoNotOptimize(key.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_SortKeys)->Unit(benchmark::kMillisecond);

std::expected<db::Connection, db::DbError> library_of(const std::filesystem::path& path, int rows) {
  db::Connection connection = TRY(library_state::open_library_connection(path, db::OpenMode::ReadWriteCreate));
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  TRY(library_db::run_schema_steps(connection, 0, library_db::kLibrarySchemaVersion, {}));
  auto insert = TRY(connection.prepare("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, "
                                       "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)"));
  const std::vector<std::string> titles = mixed_titles(rows);
  for (int i = 0; i < rows; ++i) {
    const std::string domain = fmt::format("{}site{}.example", i % 4 == 0 ? "www." : "", i % 5000);
    const std::string created = fmt::format("2025-01-01T00:00:{:02}.{:03}Z", i / 1000 % 60, i % 1000);
    const std::optional<std::string> deleted = i % 50 == 0 ? std::optional(created) : std::nullopt;
    TRY(insert.bind_all(fmt::format("uid-{}", i), fmt::format("https://{}/page/{}", domain, i),
                        titles[static_cast<std::size_t>(i)], domain, created, deleted));
    TRY(insert.run());
    insert.reset();
  }
  TRY(transaction.commit());
  return connection;
}

void BM_SortLanguageChange(benchmark::State& state) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("bench-sort-{}", getpid());
  std::filesystem::create_directories(folder);
  {
    auto library = library_of(folder / "tessalytack.db", kTitles);
    if (!library) {
      state.SkipWithError(library.error().message.c_str());
    } else {
      // Each change alternates the language, so every one rebuilds all keys and both indexes.
      const char* languages[] = {"de", "sv"};
      std::size_t next = 0;
      for (auto _ : state) {
        const auto rebuilt = sorting::ensure_sort_keys(*library, languages[next++ % 2]);
        if (!rebuilt || !*rebuilt)
          state.SkipWithError("the sort-language change did not rebuild");
      }
    }
  }
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_SortLanguageChange)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
