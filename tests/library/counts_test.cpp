#include "library/counts.hpp"

#include "library/model_fixture.hpp"
#include "records/json_form.hpp"
#include "values/id_text.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

TEST_F(ModelTest, CountsOfAnEmptyLibrary) {
  const auto counts = sidebar_counts(connection_);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(records::to_json_text(*counts),
            R"({"total":0,"favorites":0,"inbox":0,"inbox_newest":null,"inbox_imported":0,"trash":0,)"
            R"("duplicates":0,"links":0,"reading":0,"reading_unread":0,"offline":0,"feed":0})");
  EXPECT_EQ(records::to_json_text(domain_counts(connection_).value()), "[]");
  EXPECT_EQ(records::to_json_text(tags_with_counts(connection_).value()), "[]");
}

TEST_F(ModelTest, TwelveCounts) {
  // Inbox favourite, imported and feed rows, a triaged feed row, reading rows, a trashed row.
  const std::int64_t inbox_fav =
      add(Seed("https://a.test/1").created("2025-03-01T00:00:00.000Z").key("a.test/1").fav().inbox());
  add(Seed("https://a.test/1/").created("2025-03-05T00:00:00.000Z").key("a.test/1").inbox().from("import"));
  add(Seed("https://a.test/feed").inbox().from("feed"));
  const std::int64_t moved = add(Seed("https://b.test/2").from("feed").reading("2025-04-01T00:00:00.000Z"));
  const std::int64_t gone =
      add(Seed("https://b.test/3").reading("2025-04-01T00:00:00.000Z").read("2025-04-02T00:00:00.000Z"));
  const std::int64_t taken = add(Seed("https://b.test/new"));
  const std::int64_t trashed = add(Seed("https://c.test/4")
                                       .created("2025-09-01T00:00:00.000Z")
                                       .fav()
                                       .inbox()
                                       .trashed("2025-05-01T00:00:00.000Z")
                                       .reading("2025-04-01T00:00:00.000Z"));
  checked(db::execute(connection_,
                      "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) VALUES "
                      "(?1, 'https://b.test/2', '2025-01-01T00:00:00.000Z', 'moved', 'https://b.test/2b'), "
                      "(?2, 'https://b.test/3', '2025-01-01T00:00:00.000Z', 'gone', NULL), "
                      "(?3, 'https://b.test/old', '2025-01-01T00:00:00.000Z', 'moved', 'https://b.test/new'), "
                      "(?4, 'https://c.test/4', '2025-01-01T00:00:00.000Z', 'gone', NULL), "
                      "(?5, 'https://a.test/other', '2025-01-01T00:00:00.000Z', 'gone', NULL)",
                      moved, gone, taken, trashed, inbox_fav));
  checked(db::execute(connection_,
                      "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) VALUES "
                      "(?1, '2025-01-01T00:00:00.000Z', 'u', 1, 0, 1), (?2, '2025-01-01T00:00:00.000Z', 'u', 1, 0, 1)",
                      gone, trashed));

  const auto counts = sidebar_counts(connection_);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(records::to_json_text(*counts),
            R"({"total":6,"favorites":1,"inbox":3,"inbox_newest":"2025-03-05T00:00:00.000Z","inbox_imported":1,)"
            R"("trash":1,"duplicates":1,"links":2,"reading":2,"reading_unread":1,"offline":1,"feed":2})");
}

TEST_F(ModelTest, TagAndDomainLists) {
  add(Seed("https://a.test/1").site("a.test").tagged({"zeta", "beta"}));
  add(Seed("https://a.test/2").site("a.test").tagged({"alpha", "zeta"}));
  add(Seed("https://b.test/1").site("b.test").tagged({"alpha", "beta"}));
  add(Seed("https://c.test/1")
          .site("c.test")
          .trashed("2025-05-01T00:00:00.000Z")
          .tagged({"trash-only", "zeta", "beta"}));
  sql("INSERT INTO tags (uid, name, created_at) VALUES ('unused', 'unused', '2025-01-01T00:00:00.000Z')");

  std::vector<std::pair<std::string, std::int64_t>> tags;
  const std::vector<records::TagCount> listed = tags_with_counts(connection_).value();
  for (const records::TagCount& tag : listed)
    tags.emplace_back(tag.name, tag.count.value());
  EXPECT_EQ(tags, (std::vector<std::pair<std::string, std::int64_t>>{{"alpha", 2}, {"beta", 2}, {"zeta", 2}}));

  EXPECT_EQ(records::to_json_text(domain_counts(connection_).value()),
            R"([{"domain":"a.test","count":2},{"domain":"b.test","count":1}])");
}

TEST_F(ModelTest, AllFavorite) {
  const std::int64_t fav = add(Seed("https://a.test/1").fav());
  const std::int64_t plain = add(Seed("https://a.test/2"));
  const std::int64_t trashed_plain = add(Seed("https://a.test/3").trashed("2025-05-01T00:00:00.000Z"));
  const std::int64_t trashed_fav = add(Seed("https://a.test/4").fav().trashed("2025-05-01T00:00:00.000Z"));
  const struct {
    std::vector<std::int64_t> ids;
    bool expected;
  } cases[] = {
      {{}, false},
      {{trashed_fav, trashed_plain}, false},
      {{999}, false},
      {{fav, trashed_plain}, true},
      {{fav, fav, 999}, true},
      {{fav, plain}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_favorite_check(connection_, c.ids).value(), c.expected) << values::ids_to_json(c.ids);
}

} // namespace
} // namespace tessalytack::library
