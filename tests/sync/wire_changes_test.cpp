// Change groups and rosters on the wire: their exact text, the strict check of incoming groups,
// and round trips of random groups through the writer and the readers.
#include "sync/protocol/changes.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/protocol/roster.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

namespace tessalytack::sync {
namespace {

// The result is dereferenced unchecked, so this is for literals that are known to parse.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// kA sorts before kB, since its first byte is 0x00 against 0x0b. The vector test below relies on
// that order.
const Uuid kA = uuid("00000000-0000-4000-8000-00000000000a");
const Uuid kB = uuid("0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f");

std::string group_text(const Group& group) {
  std::string out;
  write_group_json(group, out);
  return out;
}

// EXPECT_TRUE records a parse failure but does not leave the function, so the text passed in must
// be valid JSON with an array at the top.
std::expected<void, FrameError> check(std::string_view groups_text) {
  auto tree = json::parse(groups_text);
  EXPECT_TRUE(tree) << groups_text;
  return check_change_groups(*tree->array());
}

TEST(WireChanges, GroupsAreWrittenInTheirKeyOrder) {
  // 2^57 is 144115188075855872, so the hlc is written as ...875. Doubles of that size are 32
  // apart, so a detour through a double would lose the 3 and show up in the text.
  const Clock clock{(std::uint64_t{1} << 57) + 3, kB, 42};
  Group edit{EntityKind::Bookmark,
             kA,
             {{"title", json::Value("Alpha"), clock}, {"reading_progress", json::Value(1.0), clock}},
             {}};
  // An edit has no "gone" member and the deletion below has no "fields" member, while a missing
  // merge target is still written, as null. The value 1.0 keeps its ".0", which is what makes it a
  // double again when read.
  EXPECT_EQ(group_text(edit), R"({"entity":"bookmark","uid":"00000000-0000-4000-8000-00000000000a","fields":[)"
                              R"({"field":"title","value":"Alpha","clock":{"hlc":144115188075855875,)"
                              R"("replica":"0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f","counter":42}},)"
                              R"({"field":"reading_progress","value":1.0,"clock":{"hlc":144115188075855875,)"
                              R"("replica":"0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f","counter":42}}]})");
  Group deletion{EntityKind::Tag, kA, {}, Gone{clock, std::nullopt}};
  EXPECT_EQ(group_text(deletion), R"({"entity":"tag","uid":"00000000-0000-4000-8000-00000000000a","gone":{"clock":)"
                                  R"({"hlc":144115188075855875,"replica":"0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f",)"
                                  R"("counter":42},"merged_into":null}})");
  // Read back: no "fields" is an empty list, no "merged_into" none.
  auto read = read_group(*json::parse(R"({"entity":"tag","uid":"0000000000004000800000000000000A",)"
                                      R"("gone":{"clock":{"hlc":1,"replica":")" +
                                      kB.text() + R"(","counter":2}}})"));
  ASSERT_TRUE(read) << read.error();
  // The uid came without hyphens and with a capital A, and still equals kA.
  EXPECT_EQ(*read, (Group{EntityKind::Tag, kA, {}, Gone{Clock{1, kB, 2}, std::nullopt}}));
  // Leaving "fields" out is fine, but giving it as null is not.
  EXPECT_FALSE(read_group(*json::parse(R"({"entity":"tag","uid":")" + kA.text() + R"(","fields":null})")));
  // A change without a "value" is refused and not taken for a change to null.
  EXPECT_FALSE(read_field_change(
      *json::parse(R"({"field":"title","clock":{"hlc":1,"replica":")" + kB.text() + R"(","counter":2}})")));
  EXPECT_FALSE(read_clock(*json::parse(R"({"hlc":-1,"replica":")" + kB.text() + R"(","counter":2})")));
  // The kind of number counts, not its size: 1.0 is whole but parses as a double, so it is no hlc.
  EXPECT_FALSE(read_clock(*json::parse(R"({"hlc":1.0,"replica":")" + kB.text() + R"(","counter":2})")));
  // 2^63 and above would come back negative from the library: refused where they enter.
  EXPECT_TRUE(read_clock(
      *json::parse(R"({"hlc":9223372036854775807,"replica":")" + kB.text() + R"(","counter":9223372036854775807})")));
  // One number is broken at a time, so each limit is tested by itself: first the hlc is one above
  // the value accepted before, then the counter is 2^64 - 1.
  EXPECT_FALSE(read_clock(*json::parse(R"({"hlc":9223372036854775808,"replica":")" + kB.text() + R"(","counter":2})")));
  EXPECT_FALSE(
      read_clock(*json::parse(R"({"hlc":1,"replica":")" + kB.text() + R"(","counter":18446744073709551615})")));
}

TEST(WireChanges, VectorsAreObjectsInReplicaOrder) {
  std::string out;
  json::Writer writer(out);
  write_vector(writer, VersionVector{});
  EXPECT_EQ(out, "{}");
  out.clear();
  json::Writer second(out);
  // kB is given first, yet kA comes first in the text: the order is that of the ids, not of
  // insertion.
  write_vector(second, VersionVector{{kB, 9223372036854775807u}, {kA, 3}});
  EXPECT_EQ(out, "{\"" + kA.text() + "\":3,\"" + kB.text() + "\":9223372036854775807}");
  EXPECT_EQ(read_vector(*json::parse(out)), (VersionVector{{kA, 3}, {kB, 9223372036854775807u}}));
  // Counters in a vector have the same upper limit as those in a clock: 2^63 is refused.
  EXPECT_FALSE(read_vector(*json::parse("{\"" + kA.text() + "\":9223372036854775808}")));
  EXPECT_EQ(read_vector(*json::parse("{}")), VersionVector{});
  EXPECT_FALSE(read_vector(*json::parse(R"({"x":1})")));
  EXPECT_FALSE(read_vector(*json::parse("{\"" + kA.text() + "\":-1}")));
  EXPECT_FALSE(read_vector(*json::parse("[]")));
  // A replica the vector does not name counts as 0.
  EXPECT_EQ(vector_counter(VersionVector{{kA, 3}}, kB), 0u);
}

TEST(WireChanges, IncomingGroupsAreCheckedStrictly) {
  const std::string clock = R"({"hlc":1,"replica":")" + kB.text() + R"(","counter":1})";
  const std::string uid = "\"uid\":\"" + kA.text() + "\"";
  // The exact message is compared, so a case also pins which problem is reported. With "zz" before
  // "aa" the answer names aa, since members are held in name order, and it comes ahead of the
  // missing entity. A link's field names must be UUIDs, in either letter case, while other kinds
  // have fixed names. The last case shows that a good first group does not end the check.
  const struct {
    std::string groups;
    std::string failure; // empty: passes
  } cases[] = {
      {"[]", ""},
      {R"([{"entity":"collection",)" + uid + R"(,"fields":[{"field":"position","value":"a","clock":)" + clock + "}]}]",
       ""},
      {R"([{"entity":"collection",)" + uid + R"(,"fields":[{"field":"position_key","value":"a"}]}])",
       "unknown field collection.position_key"},
      {R"([{"entity":"link",)" + uid + R"(,"fields":[{"field":"7","value":true}]}])", "unknown field link.7"},
      {R"([{"entity":"link",)" + uid + R"(,"fields":[{"field":"0B6F3C4E-9D2A-4C1B-8E7F-5A6B7C8D9E0F","value":true}]}])",
       ""},
      {R"([{"entity":"Bookmark",)" + uid + "}]", "unknown field entity Bookmark"},
      {"[{" + uid + "}]", "unknown field entity "},
      {R"([{"entity":7,)" + uid + "}]", "unknown field entity "},
      {R"([{"entity":"tag","extra":1,)" + uid + "}]", "unknown field group.extra"},
      {R"([{"zz":1,"aa":2}])", "unknown field group.aa"},
      {R"([{"entity":"tag",)" + uid + R"(,"fields":[{"field":"name","value":"x","clock":[1,2,3]}]}])",
       "malformed: expected an object"},
      {R"([{"entity":"tag",)" + uid + R"(,"fields":[{"field":"name","value":"x","clock":{"hlc":1,"when":2}}]}])",
       "unknown field clock.when"},
      {R"([{"entity":"tag",)" + uid + R"(,"fields":[{"field":"name","why":1}]}])", "unknown field field.why"},
      {R"([{"entity":"bookmark",)" + uid + R"(,"fields":[{"field":"color"}]}])", "unknown field bookmark.color"},
      {R"([{"entity":"tag",)" + uid + R"(,"fields":[["name"]]}])", "malformed: expected an object"},
      {R"([["tag"]])", "malformed: expected an object"},
      {R"([{"entity":"tag",)" + uid + R"(,"gone":[1]}])", "malformed: expected an object"},
      {R"([{"entity":"tag",)" + uid + R"(,"gone":null}])", ""},
      {R"([{"entity":"tag",)" + uid + R"(,"gone":{"clock":)" + clock + R"(,"why":1}}])", "unknown field gone.why"},
      {R"([{"entity":"tag",)" + uid + R"(,"gone":{"clock":{"x":1}}}])", "unknown field clock.x"},
      // Values and types are the typed read's: a text "fields" passes the check.
      {R"([{"entity":"feed",)" + uid + R"(,"fields":"x"}])", ""},
      {R"([{"entity":"feed",)" + uid + "},{\"entity\":\"nope\"}]", "unknown field entity nope"},
  };
  for (const auto& each : cases) {
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // success. In the other branch the word "passes" takes the place of a message, so a wrongly
    // accepted group gives a readable mismatch.
    const auto result = check(each.groups);
    if (each.failure.empty())
      EXPECT_TRUE(result) << each.groups << ": " << result.error().message();
    else
      EXPECT_EQ(result ? std::string("passes") : result.error().message(), each.failure) << each.groups;
  }
}

TEST(WireChanges, RostersReadStraightFromTheirText) {
  // DeviceKey{1} is the byte 1 followed by zeros. In base64, 32 bytes take 43 digits and one "=";
  // the bits 000000 010000 of the first two digits give "AQ", and the rest are "A".
  const Roster roster{kB, {{kA, DeviceKey{}}, {kB, DeviceKey{1}}}};
  const std::string text = roster_json(roster);
  EXPECT_EQ(text, "{\"hub\":\"" + kB.text() + "\",\"devices\":[{\"id\":\"" + kA.text() + "\",\"key\":\"" +
                      std::string(43, 'A') + "=\"},{\"id\":\"" + kB.text() + "\",\"key\":\"AQ" + std::string(41, 'A') +
                      "=\"}]}");
  // White space after the roster is allowed, while the "x" in the last refused case is not.
  EXPECT_EQ(parse_roster(text + " \n"), roster);
  // The array form goes by position: the hub and then the devices, and for each device its id and
  // then its key.
  EXPECT_EQ(parse_roster("[\"" + kB.text() + "\",[[\"" + kA.text() + "\",\"" + std::string(43, 'A') + "=\"]]]"),
            (Roster{kB, {{kA, DeviceKey{}}}}));
  // In order: a repeated name, a missing member, null for the hub, a key without its padding, an
  // array with one element too many, and text after the end.
  const std::string refused[] = {
      "{\"hub\":\"" + kB.text() + "\",\"hub\":\"" + kA.text() + "\",\"devices\":[]}",
      "{\"hub\":\"" + kB.text() + "\"}",
      "{\"hub\":null,\"devices\":[]}",
      "{\"hub\":\"" + kB.text() + "\",\"devices\":[{\"id\":\"" + kA.text() + "\",\"key\":\"" + std::string(43, 'A') +
          "\"}]}",
      "[\"" + kB.text() + "\",[],1]",
      text + "x",
  };
  for (const auto& each : refused)
    EXPECT_FALSE(parse_roster(each)) << each;
}

// Random groups of every shape: written, parsed, checked and read back, they come out equal.
TEST(WireChanges, RandomGroupsRoundTrip) {
  // The fixed seed gives the same groups on each run, so a failing round can be repeated.
  std::mt19937_64 random(20261217);
  const auto any_uuid = [&] {
    Uuid id;
    for (auto& byte : id.bytes)
      byte = static_cast<std::uint8_t>(random());
    return id;
  };
  // The shift by 1 keeps the hlc below 2^63, as the readers demand. The counter is shifted by 1 to
  // 63 places, so it ranges from 63-bit numbers down to 0 or 1 and covers both long and short
  // texts.
  const auto any_clock = [&] { return Clock{random() >> 1, any_uuid(), random() >> (1 + random() % 63)}; };
  const auto any_text = [&] {
    // The pieces mix characters that JSON must escape with UTF-8 of one to four bytes. Zero to
    // five are joined, so the empty text is drawn too.
    static const std::string pieces[] = {"a", "Zürich", "\"", "\\", "\n", "\x01", "日本", "\xf0\x9f\x98\x80", " ", "/"};
    std::string text;
    for (std::uint64_t n = random() % 6; n > 0; --n)
      text += pieces[random() % std::size(pieces)];
    return text;
  };
  const auto any_value = [&]() -> json::Value {
    switch (random() % 7) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      return std::uint64_t{random()};
    case 3:
      // Setting the top bit makes the value negative; the unsigned case above covers the other
      // integers.
      return static_cast<std::int64_t>(random() | (std::uint64_t{1} << 63));
    case 4: {
      // Random bits reach subnormal and huge values too. About 1 in 2048 patterns is an infinity
      // or NaN, which JSON cannot hold, so 0.25 is used instead to keep the round trip comparable.
      double value = std::bit_cast<double>(random());
      return std::isfinite(value) ? value : 0.25;
    }
    case 5:
      return any_text();
    default:
      return json::Array{json::Value(any_text()), json::Value::object({{"k", json::Value(1.5)}})};
    }
  };
  for (int round = 0; round < 10000; ++round) {
    Group group;
    // Each number from 0 to 4 must be a valid kind, and a kind numbered 5 or more would not be
    // drawn until this is raised.
    group.entity = static_cast<EntityKind>(random() % 5);
    group.uid = any_uuid();
    const auto names = entity_fields(group.entity);
    for (std::uint64_t n = random() % 4; n > 0; --n) {
      // The other kinds need a list that is not empty, because its size is the divisor. A name can
      // be drawn twice for one group, and both changes must then come back.
      std::string field =
          group.entity == EntityKind::Link ? any_uuid().text() : std::string(names[random() % names.size()]);
      group.fields.push_back(FieldChange{std::move(field), any_value(), any_clock()});
    }
    if (random() % 3 == 0)
      group.gone = Gone{any_clock(), random() % 2 == 0 ? std::optional(any_uuid()) : std::nullopt};
    // The brackets are needed because the check takes an array of groups.
    const std::string text = "[" + group_text(group) + "]";
    auto tree = json::parse(text);
    ASSERT_TRUE(tree) << text << ": " << tree.error();
    // The strict check and the typed read are separate, so what the writer produces has to satisfy
    // both.
    ASSERT_TRUE(check_change_groups(*tree->array())) << text;
    auto read = read_group(tree->array()->front());
    ASSERT_TRUE(read) << text << ": " << read.error();
    ASSERT_EQ(*read, group) << text;
  }
}

} // namespace
} // namespace tessalytack::sync
