/*
 * Checks how live bookmarks with the same url key are grouped, which member is kept, how groups
 * are ordered and what dismissing does. Rows enter through saved(), which derives the key with the
 * real url_key, so the tests also rely on it giving address variants one key. shown() turns the
 * groups into text rows and, on each call, checks that duplicate_group_count agrees with the list.
 */
#include "library/duplicates/duplicates.hpp"

#include "library/bookmarks/counts.hpp"
#include "library/model_fixture.hpp"
#include "url/url_key.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

class DuplicatesTest : public ModelTest {
protected:
  // A live, keyed bookmark created at minute `minute`.
  std::int64_t saved(const std::string& url, int minute, std::vector<std::string> tags = {}) {
    // The minute is padded to two digits because times are compared as text: 5 becomes 00:05. It
    // has to stay within 0 to 59.
    return add(
        Seed(url)
            .created("2025-01-01T00:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00.000Z")
            .key(url::url_key(url))
            .tagged(std::move(tags)));
  }

  // Each shown group as its key followed by its member ids, keeper first.
  std::vector<std::vector<std::string>> shown() {
    const auto groups = library::duplicate_groups(connection_);
    EXPECT_TRUE(groups) << groups.error().message;
    std::vector<std::vector<std::string>> out;
    for (const records::DuplicateGroup& group : *groups) {
      std::vector<std::string> row{group.key};
      for (const records::Bookmark& b : group.bookmarks)
        row.push_back(std::to_string(b.id));
      // The group names its keeper in main, which must also be the first member listed.
      EXPECT_EQ(group.main, group.bookmarks.front().id);
      out.push_back(row);
    }
    EXPECT_EQ(library::duplicate_group_count(connection_).value(), static_cast<std::int64_t>(out.size()));
    return out;
  }

  using Groups = std::vector<std::vector<std::string>>;
  static std::string s(std::int64_t id) { return std::to_string(id); }
};

TEST_F(DuplicatesTest, TidiestAddressIsKeptThenOldest) {
  // The oldest row has the untidiest address, plain http with www, so age alone would keep the
  // wrong one. The other two tie, and the one from minute 2 is kept over minute 3. The rest follow
  // by age, hence b, a, c.
  const std::int64_t a = saved("http://www.example.com/a", 1, {"x"});
  const std::int64_t b = saved("https://example.com/a/", 2, {"y", "x"});
  const std::int64_t c = saved("https://example.com/a", 3);
  // Equal untidiness and equal times: the lower id is kept.
  const std::int64_t d = saved("https://other.test/p", 0);
  const std::int64_t e = saved("https://other.test/p/", 0);
  // A key with one bookmark makes no group; being the newest row, it would head the list if it
  // did.
  saved("https://single.test/", 9);

  EXPECT_EQ(shown(), (Groups{{"example.com/a", s(b), s(a), s(c)}, {"other.test/p", s(d), s(e)}}));
  const auto groups = library::duplicate_groups(connection_).value();
  // Tags were given as y, x and come back sorted; a member without tags has an empty list.
  EXPECT_EQ(groups[0].bookmarks[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(groups[0].bookmarks[2].tags, std::vector<std::string>{});
}

TEST_F(DuplicatesTest, TrashedMemberLeavesNoGroup) {
  saved("https://example.com/a", 1);
  saved("https://example.com/a/", 2);
  sql("UPDATE bookmarks SET deleted_at = '2025-02-01T00:00:00.000Z' WHERE url = 'https://example.com/a/'");
  EXPECT_EQ(shown(), Groups{});
  EXPECT_EQ(library::sidebar_counts(connection_).value().duplicates, 0);
}

TEST_F(DuplicatesTest, DismissalHidesUntilANewMemberArrives) {
  const std::int64_t a = saved("https://example.com/a", 1);
  const std::int64_t b = saved("https://example.com/a/", 2);
  const std::vector<std::int64_t> both{a, b};
  const std::vector<std::int64_t> only_b{b};

  // The result is the number of rows newly dismissed: 2 at first, 0 when repeated, and 0 under a
  // key these bookmarks do not have.
  EXPECT_EQ(library::dismiss_duplicate_rows(connection_, "example.com/a", both).value(), 2);
  EXPECT_EQ(library::dismiss_duplicate_rows(connection_, "example.com/a", both).value(), 0);
  EXPECT_EQ(library::dismiss_duplicate_rows(connection_, "other.test", both).value(), 0);
  EXPECT_EQ(shown(), Groups{});

  // One undismissed member is enough to bring back the whole group, dismissed members included.
  EXPECT_EQ(library::undismiss_duplicate_rows(connection_, "example.com/a", only_b).value(), 1);
  EXPECT_EQ(shown(), (Groups{{"example.com/a", s(a), s(b)}}));

  EXPECT_EQ(library::dismiss_duplicate_rows(connection_, "example.com/a", only_b).value(), 1);
  EXPECT_EQ(shown(), Groups{});
  // The tracking parameter is not part of the key, so the new row joins the group and has no
  // dismissal yet.
  const std::int64_t c = saved("https://example.com/a?utm_source=x", 3);
  EXPECT_EQ(shown(), (Groups{{"example.com/a", s(a), s(b), s(c)}}));
}

// A group ranks by its newest member: a.test and c.test both reach minute 5 and b.test minute 4.
// The tie is settled by key, so a.test leads.
TEST_F(DuplicatesTest, NewestGroupComesFirst) {
  const std::int64_t a1 = saved("https://a.test/", 1);
  const std::int64_t a2 = saved("https://a.test", 5);
  const std::int64_t b1 = saved("https://b.test/", 3);
  const std::int64_t b2 = saved("https://b.test", 4);
  const std::int64_t c1 = saved("https://c.test/", 2);
  const std::int64_t c2 = saved("https://c.test", 5);
  EXPECT_EQ(shown(), (Groups{{"a.test", s(a1), s(a2)}, {"c.test", s(c1), s(c2)}, {"b.test", s(b1), s(b2)}}));
}

} // namespace
} // namespace tessalytack::library
