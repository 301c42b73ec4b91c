// The offline-copy sweep on a real library file with real copy folders beside it.
#include "offline/offline_sweep.hpp"

#include "library/model_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <set>

namespace tessalytack::offline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::Seed;

class OfflineSweepTest : public library::ModelTest {
protected:
  fs::path root() const { return dir_ / "offline"; }

  // A bookmark with an offline-copy row; `folder` writes its copy folder with a page.
  std::int64_t copy(const std::string& url, bool folder = true) {
    const std::int64_t id = add(Seed(url));
    library::checked(db::execute(connection_,
                                 "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
                                 "VALUES (?1, '2026-01-01T00:00:00.000Z', ?2, 1, 0, 1)",
                                 id, url));
    if (!folder)
      return id;
    fs::create_directories(root() / std::to_string(id));
    testing::write_file(root() / std::to_string(id) / "article.html", "<p>page</p>");
    return id;
  }
  std::set<std::int64_t> rows() {
    auto ids = db::query_rows(connection_, "SELECT bookmark_id FROM offline_copies", db::column<std::int64_t>(0));
    return ids ? std::set<std::int64_t>(ids->begin(), ids->end()) : std::set<std::int64_t>{};
  }
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      names.insert(entry.path().filename().string());
    return names;
  }
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
  std::int64_t sweep() {
    auto swept = sweep_offline_copies(connection_, std::chrono::system_clock::now());
    EXPECT_TRUE(swept) << (swept ? "" : swept.error().message);
    return swept.value_or(-1);
  }
};

TEST_F(OfflineSweepTest, DeletesRowsWithoutAUsableCopyAndFoldersWithoutARow) {
  const std::int64_t sound = copy("https://example.com/sound");
  const std::int64_t no_page = copy("https://example.com/no-page");
  fs::remove(root() / std::to_string(no_page) / "article.html");
  testing::write_file(root() / std::to_string(no_page) / "image.png", "x");
  const std::int64_t other_address = copy("https://example.com/mine");
  testing::write_file(root() / std::to_string(other_address) / "article.json",
                      R"({"url":"https://example.com/other"})");
  const std::int64_t damaged_record = copy("https://example.com/damaged");
  testing::write_file(root() / std::to_string(damaged_record) / "article.json", R"({"url":)");
  const std::int64_t no_url = copy("https://example.com/no-url");
  testing::write_file(root() / std::to_string(no_url) / "article.json", R"({"title":"x"})");
  const std::int64_t same_url = copy("https://example.com/same");
  testing::write_file(root() / std::to_string(same_url) / "article.json", R"({"url":"https://example.com/same"})");

  // Folders nobody owns, a plain file named like one, and names that are no copy at all.
  fs::create_directories(root() / "4242");
  fs::create_directories(root() / "-7");
  testing::write_file(root() / "4343", "a plain file");
  fs::create_directories(root() / "notes");
  // "+id" and "0id" name the same bookmark as "id", which keeps its copy.
  fs::create_directories(root() / fmt::format("+{}", sound));
  fs::create_directories(root() / fmt::format("0{}", sound));
  fs::create_directories(root() / "99999999999999999999"); // no 64-bit number: left
  // A link in place of a folder is unlinked; what it points to stays.
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "kept");
  fs::create_directory_symlink(elsewhere / "kept", root() / "5151");

  EXPECT_EQ(sweep(), 2);
  EXPECT_EQ(rows(), (std::set<std::int64_t>{sound, damaged_record, no_url, same_url}));
  EXPECT_EQ(entries(),
            (std::set<std::string>{std::to_string(sound), std::to_string(damaged_record), std::to_string(no_url),
                                   std::to_string(same_url), "4343", "notes", fmt::format("+{}", sound),
                                   fmt::format("0{}", sound), "99999999999999999999"}));
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  EXPECT_EQ(sweep(), 0);
}

TEST_F(OfflineSweepTest, TemporaryFoldersGoOnlyAfterADay) {
  fs::create_directories(root());
  for (const char* name : {".partial-young", ".partial-old", ".old-old", ".old-future"})
    fs::create_directories(root() / name);
  testing::write_file(root() / ".partial-file", "x");
  age(root() / ".partial-young", 23h);
  age(root() / ".partial-old", 25h);
  age(root() / ".old-old", 25h);
  age(root() / ".partial-file", 25h);
  fs::last_write_time(root() / ".old-future", fs::file_time_type::clock::now() + 72h);
  // An old link to a folder goes as a link; the folder it points to and its files stay.
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "target");
  testing::write_file(elsewhere / "target" / "file", "x");
  fs::create_directory_symlink(elsewhere / "target", root() / ".partial-link");
  const timespec day_and_more[2] = {{.tv_sec = ::time(nullptr) - 90'000, .tv_nsec = 0},
                                    {.tv_sec = ::time(nullptr) - 90'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / ".partial-link").c_str(), day_and_more, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(entries(), (std::set<std::string>{".partial-young", ".partial-file", ".old-future"}));
  EXPECT_TRUE(fs::exists(elsewhere / "target" / "file"));
}

// The lifecycle worker looks at the folders without the library lock; what changed meanwhile is
// looked at again before anything goes.
TEST_F(OfflineSweepTest, WhatChangesWhileTheFoldersAreExaminedIsLookedAtAgain) {
  const std::int64_t mended = copy("https://example.com/mended");
  fs::remove(root() / std::to_string(mended) / "article.html");
  const std::int64_t readdressed = copy("https://example.com/first");
  fs::remove(root() / std::to_string(readdressed) / "article.html");
  const std::int64_t still_stale = copy("https://example.com/stale");
  fs::remove(root() / std::to_string(still_stale) / "article.html");
  const std::int64_t orphan = add(Seed("https://example.com/orphan"));
  fs::create_directories(root() / std::to_string(orphan));
  fs::create_directories(root() / "777");
  fs::create_directories(root() / ".partial-touched");
  age(root() / ".partial-touched", 25h);
  fs::create_directories(root() / ".old-left");
  age(root() / ".old-left", 25h);

  const auto start = begin_offline_sweep(connection_, std::chrono::system_clock::now()).value();
  ASSERT_TRUE(start);
  const OfflineSweepFindings found = examine_offline_copies(*start);
  EXPECT_EQ(found.stale.size(), 3u);

  // Meanwhile: one copy gets its page back, one is saved again from another address, the orphan
  // folder becomes a saved copy, and a temporary folder is written to.
  testing::write_file(root() / std::to_string(mended) / "article.html", "<p>back</p>");
  library::checked(db::execute(connection_,
                               "UPDATE offline_copies SET url = 'https://example.com/second' "
                               "WHERE bookmark_id = ?1",
                               readdressed));
  library::checked(db::execute(connection_,
                               "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
                               "VALUES (?1, '2026-01-01T00:00:00.000Z', 'https://example.com/orphan', 1, 0, 1)",
                               orphan));
  testing::write_file(root() / std::to_string(orphan) / "article.html", "<p>new</p>");
  age(root() / ".partial-touched", 0s);

  EXPECT_EQ(finish_offline_sweep(connection_, found).value(), 1);
  EXPECT_EQ(rows(), (std::set<std::int64_t>{mended, readdressed, orphan}));
  EXPECT_EQ(entries(), (std::set<std::string>{std::to_string(mended), std::to_string(readdressed),
                                              std::to_string(orphan), ".partial-touched"}));
}

TEST_F(OfflineSweepTest, AMissingRootCountsEveryRowAndALibraryWithoutAFileTouchesNothing) {
  copy("https://example.com/a", false);
  copy("https://example.com/b", false);
  EXPECT_EQ(sweep(), 2);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(root()));

  // No table at all: a library without a file is answered before any SQL runs.
  auto memory = db::Connection::open_in_memory();
  ASSERT_TRUE(memory);
  auto swept = sweep_offline_copies(*memory, std::chrono::system_clock::now());
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0);
}

} // namespace
} // namespace tessalytack::offline
