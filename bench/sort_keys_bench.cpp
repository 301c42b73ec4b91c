// Sort keys: how many keys per second the collator makes for titles of mixed scripts, and how long
// a full sort-language change takes on a library of 100,000 bookmarks with the whole schema. Each
// has a floor timed in the same run, named ..._Floor: ICU's collator alone (opened as the
// program opens it) making the same keys from the same titles; and for the change, those keys
// for the titles and domains written by one UPDATE through a bare SQL function over that
// collator, into a plain SQLite file with the same rows, its two indexes by key dropped before
// and made again after, as the program does, in one transaction.
#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/transaction.hpp"
#include "library_db/schema.hpp"
#include "library_state/library_connection.hpp"
#include "sorting/collator.hpp"
#include "sorting/sort_keys.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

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

// ICU's collator alone, secondary strength and numbers by value, as the program sets it.
class BareCollator {
public:
  explicit BareCollator(const char* language) {
    UErrorCode status = U_ZERO_ERROR;
    collator_ = ucol_open(language, &status);
    ucol_setStrength(collator_, UCOL_SECONDARY);
    ucol_setAttribute(collator_, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status))
      std::abort();
  }
  ~BareCollator() { ucol_close(collator_); }
  BareCollator(const BareCollator&) = delete;
  BareCollator& operator=(const BareCollator&) = delete;

  // The key of `text` in `key`, its length answered.
  std::int32_t key(const std::string& text, std::vector<std::uint8_t>& key) {
    UErrorCode status = U_ZERO_ERROR;
    utf16_.resize(text.size() + 1);
    std::int32_t length = 0;
    u_strFromUTF8(utf16_.data(), static_cast<std::int32_t>(utf16_.size()), &length, text.data(),
                  static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status))
      return 0;
    std::int32_t needed =
        ucol_getSortKey(collator_, utf16_.data(), length, key.data(), static_cast<std::int32_t>(key.size()));
    if (static_cast<std::size_t>(needed) > key.size()) {
      key.resize(static_cast<std::size_t>(needed));
      needed = ucol_getSortKey(collator_, utf16_.data(), length, key.data(), static_cast<std::int32_t>(key.size()));
    }
    return needed;
  }

private:
  UCollator* collator_ = nullptr;
  std::vector<UChar> utf16_;
};

void BM_SortKeys_Floor(benchmark::State& state) {
  const std::vector<std::string> titles = mixed_titles(kTitles);
  BareCollator collator("en");
  std::vector<std::uint8_t> key(256);
  for (auto _ : state) {
    for (const std::string& title : titles) {
      if (collator.key(title, key) <= 0)
        state.SkipWithError("a title did not get a key");
      benchmark::DoNotOptimize(key.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_SortKeys_Floor)->Unit(benchmark::kMillisecond);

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

// bare_key(text): the bare collator's key of the text, as a blob without ICU's closing zero.
void bare_key(sqlite3_context* context, int, sqlite3_value** values) {
  auto* collator = static_cast<BareCollator*>(sqlite3_user_data(context));
  thread_local std::vector<std::uint8_t> key(256);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const std::string value = text == nullptr ? std::string() : std::string(text);
  const std::int32_t length = collator->key(value, key);
  sqlite3_result_blob(context, key.data(), length > 0 ? length - 1 : 0, SQLITE_TRANSIENT);
}

void BM_SortLanguageChange_Floor(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("bench-sort-floor-{}", getpid());
  std::filesystem::create_directories(folder);
  {
    db::Connection connection = MUST(db::Connection::open(folder / "plain.db", db::OpenMode::ReadWriteCreate));
    MUST(connection.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE rows (id INTEGER PRIMARY KEY, title TEXT,"
                                  " domain TEXT, created_at TEXT, deleted_at TEXT, title_key BLOB, site_key BLOB);"));
    const std::vector<std::string> titles = mixed_titles(kTitles);
    MUST(connection.execute_batch("BEGIN"));
    db::Statement insert = MUST(connection.prepare("INSERT INTO rows (title, domain, created_at, deleted_at)"
                                                   " VALUES (?1, ?2, ?3, ?4)"));
    for (int i = 0; i < kTitles; ++i) {
      const std::string domain = fmt::format("{}site{}.example", i % 4 == 0 ? "www." : "", i % 5000);
      const std::string created = fmt::format("2025-01-01T00:00:{:02}.{:03}Z", i / 1000 % 60, i % 1000);
      const std::optional<std::string> deleted = i % 50 == 0 ? std::optional(created) : std::nullopt;
      MUST(insert.bind_all(titles[static_cast<std::size_t>(i)], domain, created, deleted));
      MUST(insert.run());
      insert.reset();
    }
    MUST(connection.execute_batch("COMMIT"));
    constexpr std::string_view kIndexes =
        "CREATE INDEX rows_title ON rows (title_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;"
        "CREATE INDEX rows_site ON rows (site_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;";
    MUST(connection.execute_batch(kIndexes));
    BareCollator german("de");
    BareCollator swedish("sv");
    BareCollator* collators[] = {&german, &swedish};
    std::size_t next = 0;
    for (auto _ : state) {
      if (sqlite3_create_function_v2(connection.handle(), "bare_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                     collators[next++ % 2], bare_key, nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError("the key function was not made");
      MUST(connection.execute_batch(
          fmt::format("BEGIN; DROP INDEX rows_title; DROP INDEX rows_site;"
                      " UPDATE rows SET title_key = bare_key(title), site_key = bare_key(CASE WHEN domain LIKE"
                      " 'www.%' THEN substr(domain, 5) ELSE domain END); {} COMMIT;",
                      kIndexes)));
    }
  }
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_SortLanguageChange_Floor)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

BENCHMARK_MAIN();
