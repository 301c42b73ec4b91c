/*
 * Builds the databases and folders the benchmarks run on, filled with made-up data. A library is
 * opened, migrated to its schema and then filled inside one transaction with collections, tags and
 * bookmarks, in that order because later rows refer to earlier ids. A single seeded random
 * generator is passed through each helper while the rows are made, so adding, removing or moving a
 * draw changes the rows after it. The variant with pages closes such a library first and then
 * writes article and image files beside it.
 */
#include "library_generator.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/search/search_index.hpp"
#include "library_state/library_connection.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"
#include "url/url_key.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

namespace tessalytack::bench {

namespace {

using Random = std::mt19937;

// Returns 0 to count - 1. The count must be at least 1, since 0 - 1 wraps round to the largest
// std::size_t.
std::size_t pick(Random& random, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

std::string title_of(Random& random) {
  const auto& scripts = generator_words();
  // Mostly Latin, the rest spread over the other scripts, now and then two scripts in one title.
  const std::size_t script = pick(random, 10) < 6 ? 0 : 1 + pick(random, scripts.size() - 1);
  const std::size_t words = 2 + pick(random, 5);
  std::string title;
  for (std::size_t i = 0; i < words; ++i) {
    // The extra draw is made only for the last word, which then comes from the Latin list one time
    // in four.
    const auto& list = scripts[i == words - 1 && pick(random, 4) == 0 ? 0 : script];
    if (!title.empty())
      title += ' ';
    title += list[pick(random, list.size())];
  }
  if (pick(random, 3) == 0)
    title += fmt::format(" {}", pick(random, 1000));
  return title;
}

std::string timestamp_of(Random& random) {
  // Five years of saving, to the millisecond.
  const std::size_t day = pick(random, 5 * 365);
  // Days stop at 28, so the date is valid in any month. Day 400 gives 2021, month 1 + 35 / 31 = 2
  // and day 1 + 400 % 28 = 9, so 2021-02-09. The zero-padded fixed width makes text order the same
  // as time order.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", 2020 + day / 365, 1 + (day % 365) / 31 % 12,
                     1 + day % 28, pick(random, 24), pick(random, 60), pick(random, 60), pick(random, 1000));
}

std::expected<void, db::DbError> fill(db::Connection& connection, const LibraryShape& shape) {
  Random random(shape.seed);
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // Declared after the transaction, so the guard is destroyed before it on every return. It stays
  // empty when rows are to be indexed as they are inserted.
  std::optional<library::IndexPauseGuard> pause;
  if (!shape.indexed_row_by_row)
    pause.emplace(TRY(library::pause_indexing(connection)));

  // Collections form three levels with ids in that order. For 100 collections, ids 1 to 5 are top,
  // 6 to 25 middle and 26 to 100 the lowest. A parent thus has a lower id than its child and is
  // already inserted.
  const std::size_t top = std::max<std::size_t>(1, shape.collections / 20);
  const std::size_t middle = std::max<std::size_t>(1, shape.collections / 5);
  for (std::size_t i = 0; i < shape.collections; ++i) {
    std::optional<std::int64_t> parent;
    if (i >= top + middle)
      parent = static_cast<std::int64_t>(top + 1 + pick(random, middle));
    else if (i >= top)
      parent = static_cast<std::int64_t>(1 + pick(random, top));
    TRY(db::execute(connection,
                    "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                    static_cast<std::int64_t>(i + 1), fmt::format("c-{}", i), fmt::format("Collection {}", i),
                    timestamp_of(random), parent));
  }
  const auto& words = generator_words();
  for (std::size_t i = 0; i < shape.tags; ++i) {
    // Tags go through the scripts in turn, and the number at the end keeps names distinct even
    // when a word comes round again.
    const auto& list = words[i % words.size()];
    TRY(db::execute(connection, "INSERT INTO tags (id, uid, name, created_at) VALUES (?1, ?2, ?3, ?4)",
                    static_cast<std::int64_t>(i + 1), fmt::format("t-{}", i),
                    fmt::format("{} {}", list[i % list.size()], i), timestamp_of(random)));
  }

  // About 50 bookmarks share each host number, and at least one host is kept so that the draw has
  // something to pick from.
  const std::size_t hosts = std::max<std::size_t>(1, shape.bookmarks / 50);
  // Duplicates copy only addresses that are not duplicates themselves.
  std::vector<std::string> originals;
  const std::size_t trash_step = shape.trashed == 0 ? 0 : std::max<std::size_t>(1, shape.bookmarks / shape.trashed);
  for (std::size_t i = 0; i < shape.bookmarks; ++i) {
    std::string url;
    std::string domain;
    // The share is compared in millionths: 0.02 becomes 20,000 of 1,000,000. The first bookmark is
    // never a duplicate, as there is nothing to copy yet.
    if (!originals.empty() && pick(random, 1'000'000) < static_cast<std::size_t>(shape.duplicate_share * 1'000'000)) {
      // The same page again, as a tracking link would save it.
      url = fmt::format("{}?utm_source=feed{}", originals[pick(random, originals.size())], i);
      domain = url.substr(8, url.find('/', 8) - 8);
    } else {
      domain = fmt::format("{}site{}.example", pick(random, 3) == 0 ? "www." : "", pick(random, hosts));
      url = fmt::format("https://{}/articles/{}", domain, i);
      originals.push_back(url);
    }
    const std::string created = timestamp_of(random);
    // Spreads the trash evenly. With 1,000 bookmarks and 300 trashed the step rounds down to 3,
    // which hits 334 rows, so the last test stops at 300. A step of 0 means no trash and must be
    // tested before the modulo.
    const bool trashed = trash_step > 0 && i % trash_step == 0 && i / trash_step < shape.trashed;
    const std::optional<std::int64_t> collection =
        pick(random, 3) == 0 ? std::nullopt
                             : std::optional(static_cast<std::int64_t>(1 + pick(random, shape.collections)));
    const std::optional<std::string> description =
        pick(random, 2) == 0 ? std::optional(title_of(random)) : std::nullopt;
    TRY(db::execute(connection,
                    "INSERT INTO bookmarks (id, uid, url, title, description, domain, collection_id, source, "
                    "created_at, updated_at, triaged_at, deleted_at, is_favorite, reading_at, url_key) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'app', ?8, ?8, ?9, ?10, ?11, ?12, ?13)",
                    static_cast<std::int64_t>(i + 1), fmt::format("b-{}", i), url, title_of(random), description,
                    domain, collection, created, pick(random, 5) == 0 ? std::nullopt : std::optional(created),
                    trashed ? std::optional(timestamp_of(random)) : std::nullopt, pick(random, 10) == 0 ? 1 : 0,
                    pick(random, 20) == 0 ? std::optional(created) : std::nullopt, url::url_key(url)));
    // Draws up to four tags. The same one can come up twice, and OR IGNORE skips a row that breaks
    // a uniqueness constraint instead of failing the whole fill.
    for (std::size_t t = pick(random, 5); t > 0; --t)
      TRY(db::execute(connection, "INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)",
                      static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(1 + pick(random, shape.tags))));
  }
  // Catches up on the indexing skipped during the inserts, before the commit, so rows and index
  // are committed together.
  if (pause)
    TRY(library::reindex_skipped(*pause));
  TRY(connection.execute_batch("INSERT INTO app_settings (key, value) VALUES ('sort_language', 'en') "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value;"));
  TRY(transaction.commit());
  // Gathers the query planner's statistics, which needs the tables already full. A failure here is
  // returned although the rows are committed.
  return connection.execute_batch("ANALYZE;");
}

} // namespace

// The Latin list must stay first, because titles favour index 0 and the article text uses the
// front list. No list may be empty, since words are drawn from each. The search benchmarks look
// for "garden" and "market", so those words must remain.
const std::vector<std::vector<std::string>>& generator_words() {
  static const std::vector<std::vector<std::string>> words = {
      {"river",   "garden", "market",  "silver",  "window", "engine", "harbor", "planet",
       "recipe",  "forest", "memory",  "signal",  "kernel", "rocket", "violin", "canvas",
       "thunder", "meadow", "lantern", "compass", "ab",     "go",     "io"},
      {"река", "сад", "рынок", "ёлка", "окно", "двигатель", "гавань", "планета", "рецепт", "лес", "память", "ёж"},
      {"ποτάμι", "κήπος", "αγορά", "ασήμι", "παράθυρο", "μηχανή", "λιμάνι", "πλανήτης", "συνταγή", "δάσος"},
      {"川", "庭園", "市場", "銀色", "窓口", "機関", "港町", "惑星", "料理", "森林", "記憶"},
      {"نهر", "حديقة", "سوق", "فضة", "نافذة", "محرك", "ميناء", "كوكب", "وصفة", "غابة"},
      {"Straße", "Größe", "café", "naïve", "façade", "Ärger", "Öffnung", "Übung"},
  };
  return words;
}

db::Connection generate_library(const std::filesystem::path& path, const LibraryShape& shape) {
  // Set up as the program sets up its library connection, its page cache above all, so the timings are
  // the program's.
  db::Connection connection = MUST(library_state::open_library_connection(path, db::OpenMode::ReadWriteCreate));
  if (auto migrated = migrations::migrate_library(connection, migrations::library_migrations(),
                                                  migrations::kLibraryVersion, std::nullopt);
      !migrated) {
    fmt::print(stderr, "library generator: {}\n", migrated.error().message);
    std::abort();
  }
  MUST(fill(connection, shape));
  return connection;
}

void generate_library_with_pages(const std::filesystem::path& library, std::size_t bookmarks, std::size_t pages) {
  std::filesystem::create_directories(library.parent_path());
  {
    // The inner scope closes the connection before the page files are written. The checkpoint
    // moves the write-ahead log into the database file and empties the log.
    LibraryShape shape;
    shape.bookmarks = bookmarks;
    shape.trashed = bookmarks / 10;
    db::Connection connection = generate_library(library, shape);
    (void)connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::mt19937 random(7);
  const auto& words = generator_words().front();
  for (std::size_t page = 0; page < pages; ++page) {
    // Folders are numbered from 1, as the bookmark ids are.
    const std::filesystem::path copy = library.parent_path() / "offline" / std::to_string(page + 1);
    std::filesystem::create_directories(copy);
    std::string html = "<html><body>";
    while (html.size() < 40'000)
      html += "<p>" + words[random() % words.size()] + " " + words[random() % words.size()] + "</p>";
    std::ofstream(copy / "article.html", std::ios::binary) << html;
    // Random bytes hardly compress, unlike the repeated words of the article.
    std::string picture(8'000, '\0');
    for (char& c : picture)
      c = static_cast<char>(random());
    std::ofstream(copy / "image.jpg", std::ios::binary) << picture;
  }
}

std::filesystem::path make_bench_folder(const std::string& stem) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and afterwards
  // holds the path of the new folder. Removing the folder is left to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  return pattern;
}

} // namespace tessalytack::bench
