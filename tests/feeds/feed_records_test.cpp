// The feed records in their JSON forms: key order, nulls, health variants, the stored
// destination text and the reading of a post query.
#include "feeds/feed_records.hpp"

#include "records/json_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessalytack::feeds {
namespace {

// Tests compare the whole text, so a key that moves, goes missing or changes from null to absent
// fails them.
std::string written(const auto& value) { return records::to_json_text(value); }

// Gives the word "read" on success and the error message otherwise, so one string comparison
// covers both. The text must be valid JSON: parse() throws on broken input before read_json is
// reached.
template <class T> std::string read_message(std::string_view text) {
  const auto result = records::read_json<T>(nlohmann::json::parse(text));
  return result ? std::string("read") : result.error().message;
}

// The stored text is read leniently and the JSON form strictly: "Inbox" from storage falls back to
// feeds, while the same word as JSON is an error.
TEST(FeedRecords, ReadsStoredDestinationsExactly) {
  const struct {
    std::string stored;
    // The last three rows pin the fallback: matching is case-sensitive, does not trim spaces, and
    // takes empty text as feeds.
    FeedDestination destination;
  } cases[] = {{"inbox", FeedDestination::inbox}, {"notify", FeedDestination::notify},
               {"feeds", FeedDestination::feeds}, {"Inbox", FeedDestination::feeds},
               {"", FeedDestination::feeds},      {" inbox", FeedDestination::feeds}};
  for (const auto& c : cases) {
    EXPECT_EQ(feed_destination_from_text(c.stored), c.destination) << c.stored;
    // The round trip starts from the expected value, not the stored text, so the "Inbox" row
    // checks that feeds survives being written and read back.
    EXPECT_EQ(feed_destination_from_text(feed_destination_text(c.destination)), c.destination);
  }
  // A word with a capital is refused, and the message lists the three words.
  const std::string refused = read_message<FeedDestination>(R"("Inbox")");
  for (const std::string_view word : {"feeds", "inbox", "notify"})
    EXPECT_NE(refused.find(word), std::string::npos) << refused;
  // A word may also come as an object with that word as its one key and null as the value.
  EXPECT_EQ(records::read_json<FeedDestination>(nlohmann::json::parse(R"({"notify":null})")), FeedDestination::notify);
}

TEST(FeedRecords, WritesSummariesWithEveryKeyInOrder) {
  // Only three fields are set, so the text below also pins the defaults: feeds as destination,
  // zero counts and health ok.
  const FeedSummary fresh{.uid = "u1", .url = "https://example.org/feed", .title = std::nullopt};
  EXPECT_EQ(written(fresh), R"({"uid":"u1","url":"https://example.org/feed","title":null,"feed_title":null,)"
                            R"("site_url":null,"icon_url":null,"destination":"feeds","unread":0,"total":0,)"
                            R"("fetched_at":null,"newest_at":null,"health":{"state":"ok"}})");
  const struct {
    FeedHealth health;
    std::string json;
  } cases[] = {
      {HealthOk{}, R"({"state":"ok"})"},
      {HealthOffline{}, R"({"state":"offline"})"},
      {HealthFailing{"2024-01-01T00:00:00.000Z", "status:500"},
       R"({"state":"failing","since":"2024-01-01T00:00:00.000Z","reason":"status:500"})"},
      {HealthGone{}, R"({"state":"gone"})"},
      {HealthMoved{"https://new.example/feed"}, R"({"state":"moved","to":"https://new.example/feed"})"},
  };
  // The value passed is the FeedHealth variant, not the bare alternative, so this covers the
  // choice of the state word as well as the fields after it.
  for (const auto& c : cases)
    EXPECT_EQ(written(c.health), c.json);
}

TEST(FeedRecords, WritesPostsAndPreviews) {
  const FeedItem item{.id = 4, .feed_uid = "f", .fetched_at = "2024-01-01T00:00:00.000Z"};
  EXPECT_EQ(written(item), R"({"id":4,"feed_uid":"f","url":null,"title":"","author":null,"excerpt":"",)"
                           R"("thumbnail_url":null,"published_at":null,"fetched_at":"2024-01-01T00:00:00.000Z",)"
                           R"("read":false,"bookmark_id":null,"full":false})");
  // Widened to double, 0.1f would print as 0.10000000149011612; the expected 0.1 shows that the
  // number is written at float precision.
  EXPECT_EQ(written(FeedPreview{.posts_per_day = Float32{0.1f}}),
            R"({"title":null,"site_url":null,"icon_url":null,"posts_per_day":0.1,"last_post_at":null})");
  // JSON has no infinity, so a rate that is not finite becomes null and its key stays.
  EXPECT_EQ(written(FeedPreview{.posts_per_day = Float32{std::numeric_limits<float>::infinity()}}),
            R"({"title":null,"site_url":null,"icon_url":null,"posts_per_day":null,"last_post_at":null})");
  EXPECT_EQ(written(OpmlExportOutcome{OpmlCancelled{}}), R"({"outcome":"cancelled"})");
  EXPECT_EQ(written(OpmlExportOutcome{OpmlSaved{"feeds.opml", 3}}),
            R"({"outcome":"saved","file_name":"feeds.opml","count":3})");
  EXPECT_EQ(written(OpmlImportReport{1, 2, {{"T", "x", SkipReason::refused}}}),
            R"({"added":1,"existing":2,"skipped":[{"title":"T","url":"x","reason":"refused"}]})");
  EXPECT_EQ(written(FeedRefreshProgress{true, 1, 3}), R"({"running":true,"done":1,"total":3})");
}

TEST(FeedRecords, ReadsPostQueries) {
  // The unknown key colour is ignored, and limit alone is enough: the other fields keep their
  // defaults.
  const auto query = records::read_json<FeedItemQuery>(nlohmann::json::parse(R"({"limit":20,"colour":"red"})"));
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query, FeedItemQuery{.limit = 20});
  // The array form goes by position and needs all seven elements; unread_only comes from the
  // second place and keep from the fourth.
  const auto array = records::read_json<FeedItemQuery>(
      nlohmann::json::parse(R"(["f",true,"word",[1,2],"cursor",5,"2024-01-01T00:00:00.000Z"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->keep, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(array->unread_only);

  // The limit must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one too many.
  // A field that may be left out, such as unread_only, still may not be null.
  for (const std::string_view refused : {R"({})", R"({"feed_uid":"f"})", R"({"limit":-1})", R"({"limit":4294967296})",
                                         R"({"limit":1.5})", R"({"limit":20,"unread_only":null})", R"({"limit":null})",
                                         R"(["f",true])", R"("query")", R"({"limit":1,"keep":[1.5]})"})
    EXPECT_NE(read_message<FeedItemQuery>(refused), "read") << refused;
  EXPECT_NE(read_message<FeedItemQuery>(R"({})").find("limit"), std::string::npos);
  // The two elements given are short of seven, and the message must name the type and the count it
  // wanted.
  EXPECT_NE(read_message<FeedItemQuery>(R"(["f",true])").find("struct FeedItemQuery with 7 elements"),
            std::string::npos);
}

} // namespace
} // namespace tessalytack::feeds
