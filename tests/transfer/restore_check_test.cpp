// Reading a JSON library file before a restore: every kind of fault with where it lies and what
// it names, and the values a restore will write in the library's own form.
#include "transfer/restore_check.hpp"

#include "records/json_form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::transfer {
namespace {

using records::Json;

// The "parent" key is written only when a parent is given, so a top-level collection lacks the
// key, while its colour and icon are present as null.
Json collection(const char* uid, const char* name, std::optional<const char*> parent = std::nullopt) {
  Json value{
      {"uid", uid}, {"name", name}, {"color", nullptr}, {"icon", nullptr}, {"created_at", "2026-01-01T00:00:00.000Z"}};
  if (parent)
    value["parent"] = *parent;
  return value;
}

// The uid is built from the name, so "Read" and "read " have different uids and the check gets as
// far as comparing the names. The time has no milliseconds, which lets a later test see them
// added.
Json tag(const char* name) {
  return Json{{"uid", std::string("t-") + name}, {"name", name}, {"created_at", "2026-01-01T00:00:00Z"}};
}

// A bookmark that passes the check as it stands, in no collection and without tags. Tests change a
// single field, so a reported fault can come from that field alone. The keys site_name and
// reading_progress are left out and added only where needed.
Json bookmark(const char* uid, const char* url) {
  return Json{{"uid", uid},
              {"url", url},
              {"title", "T"},
              {"description", nullptr},
              {"notes", nullptr},
              {"domain", "d.example"},
              {"image_url", nullptr},
              {"favicon_url", nullptr},
              {"is_favorite", false},
              {"collection", nullptr},
              {"tags", Json::array()},
              {"source", nullptr},
              {"created_at", "2026-01-01T00:00:00.000Z"},
              {"updated_at", "2026-01-01T00:00:00.000Z"},
              {"triaged_at", nullptr},
              {"deleted_at", nullptr}};
}

// Pass Json::array() for an empty list; an empty pair of braces would make a null and not an
// array.
Json file_with(Json collections, Json tags, Json bookmarks) {
  return Json{{"format", "tessaly-tack"},
              {"version", 1},
              {"exported_at", "2026-12-15T08:00:00.000Z"},
              {"app_version", "0.1.0"},
              {"collections", collections},
              {"tags", tags},
              {"bookmarks", bookmarks}};
}

// Turns either outcome into one text, so a single comparison covers the problem, the item, its
// index, the kind of damage and the detail.
std::string problem_of(const std::string& text) {
  const auto read = parse_library_export(text);
  return read ? "ready" : records::to_json_text(read.error());
}

TEST(ParseLibraryExport, NamesTheFirstFaultAndWhereItLies) {
  // These helpers fill one list and leave the others empty, so the fault can lie only in the list
  // under test. A braced list of objects becomes a JSON array here, not an object.
  const auto with_collections = [](Json collections) {
    return file_with(std::move(collections), Json::array(), Json::array()).dump();
  };
  const auto with_tags = [](Json tags) { return file_with(Json::array(), std::move(tags), Json::array()).dump(); };
  const auto with_bookmarks = [](Json bookmarks, Json collections = Json::array()) {
    return file_with(std::move(collections), Json::array(), std::move(bookmarks)).dump();
  };
  Json no_bookmarks = file_with(Json::array(), Json::array(), Json::array());
  // Removing the key, rather than emptying the list, makes the file structurally incomplete.
  no_bookmarks.erase("bookmarks");
  Json bad_source = bookmark("b1", "https://a.example/");
  // One character over the limit; the case with 64 below shows that the limit itself is still
  // allowed.
  bad_source["source"] = std::string(65, 's');
  Json good_source = bookmark("b1", "https://a.example/");
  good_source["source"] = std::string(64, 's');
  Json blank_source = bookmark("b1", "https://a.example/");
  blank_source["source"] = " ";
  Json no_time = bookmark("b1", "https://a.example/");
  // A date without a time is refused, not filled up with midnight.
  no_time["triaged_at"] = "2026-01-01";
  Json lost = bookmark("b1", "https://a.example/");
  // The files in this test hold no collection "c9", so the reference leads nowhere.
  lost["collection"] = "c9";

  // Indexes count from 1 within their list, and 0 stands for the file itself. Collection names are
  // compared after trimming but with case, so "Read" and "read" may stand side by side; tag names
  // are also compared without case. For a loop, the first collection inside it is named: in "below
  // a cycle" c3 at index 1 only leads into the loop, so c1 at index 2 is reported.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"not JSON", "{", R"({"problem":"not_json"})"},
      {"empty object", "{}", R"({"problem":"not_ours"})"},
      {"array", "[]", R"({"problem":"not_ours"})"},
      {"version as text", R"({"format":"tessaly-tack","version":"1"})", R"({"problem":"not_ours"})"},
      {"version with a fraction", R"({"format":"tessaly-tack","version":1.0})", R"({"problem":"not_ours"})"},
      {"negative version", R"({"format":"tessaly-tack","version":-1})", R"({"problem":"not_ours"})"},
      {"newer", R"({"format":"tessaly-tack","version":2})", R"({"problem":"newer","version":2})"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + with_collections(Json::array()), "ready"},
      {"version 0",
       [] {
         Json file = file_with(Json::array(), Json::array(), Json::array());
         // Version 0 passes just as 1 does; only a number above the known one counts as newer.
         file["version"] = 0;
         return file.dump();
       }(),
       "ready"},
      {"no bookmarks key", no_bookmarks.dump(), "@structure"},
      {"repeated collection uid", with_collections({collection("c1", "A"), collection("c1", "B")}),
       R"({"problem":"damaged","item":"collection","index":2,"damage":"repeated_uid","detail":"c1"})"},
      {"blank collection uid", with_collections({collection("c1", "A"), collection(" ", "B")}),
       R"({"problem":"damaged","item":"collection","index":2,"damage":"repeated_uid","detail":" "})"},
      {"blank collection name", with_collections({collection("c1", "  ")}),
       R"({"problem":"damaged","item":"collection","index":1,"damage":"missing_name","detail":""})"},
      {"names apart by white space", with_collections({collection("c1", "Read"), collection("c2", " Read ")}),
       R"({"problem":"damaged","item":"collection","index":2,"damage":"repeated_name","detail":"Read"})"},
      {"names apart by case", with_collections({collection("c1", "Read"), collection("c2", "read")}), "ready"},
      {"unknown parent", with_collections({collection("c1", "A", "c7")}),
       R"({"problem":"damaged","item":"collection","index":1,"damage":"unknown_parent","detail":"c7"})"},
      {"two in a cycle", with_collections({collection("c1", "A", "c2"), collection("c2", "B", "c1")}),
       R"({"problem":"damaged","item":"collection","index":1,"damage":"loop","detail":"c1"})"},
      {"own parent", with_collections({collection("c0", "Top"), collection("c1", "A", "c1")}),
       R"({"problem":"damaged","item":"collection","index":2,"damage":"loop","detail":"c1"})"},
      {"below a cycle",
       with_collections({collection("c3", "Below", "c1"), collection("c1", "A", "c2"), collection("c2", "B", "c1")}),
       R"({"problem":"damaged","item":"collection","index":2,"damage":"loop","detail":"c1"})"},
      {"tags apart by case and space", with_tags({tag("Read"), tag("read ")}),
       R"({"problem":"damaged","item":"tag","index":2,"damage":"repeated_name","detail":"read"})"},
      {"blank tag", with_tags({tag(" ")}),
       R"({"problem":"damaged","item":"tag","index":1,"damage":"missing_name","detail":""})"},
      {"repeated bookmark uid",
       with_bookmarks({bookmark("b1", "https://a.example/"), bookmark("b1", "https://b.example/")}),
       R"({"problem":"damaged","item":"bookmark","index":2,"damage":"repeated_uid","detail":"b1"})"},
      {"ftp address", with_bookmarks({bookmark("b1", "ftp://a.example/")}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"bad_address","detail":"ftp://a.example/"})"},
      {"no host", with_bookmarks({bookmark("b1", "https:")}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"bad_address","detail":"https:"})"},
      {"same address once trimmed",
       with_bookmarks({bookmark("b1", " https://a.example/ "), bookmark("b2", "https://a.example/")}),
       R"({"problem":"damaged","item":"bookmark","index":2,"damage":"repeated_address","detail":"https://a.example/"})"},
      {"date without time", with_bookmarks({no_time}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"bad_date","detail":"2026-01-01"})"},
      {"unknown collection", with_bookmarks({lost}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"unknown_collection","detail":"c9"})"},
      {"source of 65 characters", with_bookmarks({bad_source}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"bad_source","detail":")" + std::string(65, 's') +
           R"("})"},
      {"blank source", with_bookmarks({blank_source}),
       R"({"problem":"damaged","item":"bookmark","index":1,"damage":"bad_source","detail":" "})"},
      {"source of 64 characters", with_bookmarks({good_source}), "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = problem_of(c.text);
    // The marker stands for a message whose exact wording is not fixed here. The test checks the
    // fixed start of the text and that the missing key is named.
    if (c.expected == "@structure") {
      EXPECT_THAT(got, ::testing::StartsWith(
                           R"({"problem":"damaged","item":"file","index":0,"damage":"structure","detail":")"));
      EXPECT_THAT(got, ::testing::HasSubstr("bookmarks"));
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Feeds one file with untidy but acceptable values and checks that each comes back cleaned, so
// that a restore can store the result as it is. None of these values may make the file count as
// damaged.
TEST(ParseLibraryExport, AnswersValuesInTheLibrarysForm) {
  Json b = bookmark("b1", "  https://www.news.example/a  ");
  b["domain"] = " ";
  // Ten o'clock at two hours ahead of UTC has to come back as 08:00 UTC with milliseconds.
  b["created_at"] = "2026-03-01T10:00:00+02:00";
  // A picture on the loopback address is dropped and becomes a missing value, while the favicon
  // from a public host is kept. The bookmark itself survives.
  b["image_url"] = "http://127.0.0.1/x.png";
  b["favicon_url"] = "https://icons.example/i.png";
  // Runs of spaces shrink to one and the ends are trimmed, giving "A very xxx…"; the 70 letters
  // then make the name too long, so it is cut and ends in an ellipsis.
  b["site_name"] = "  A   very " + std::string(70, 'x');
  // Progress is a share from 0 to 1. Values outside are pulled to the nearer end, so 1.5 becomes
  // 1.0 and the -1 of the second bookmark becomes 0.0.
  b["reading_progress"] = 1.5;
  // After trimming and lower-casing, "Read" and "read" are one tag, the empty name is dropped and
  // "Later " becomes "later", which leaves two in their first order. Neither is in the file's own
  // tag list, and that is no fault.
  b["tags"] = {"Read", "read", "", "Later "};
  Json behind = bookmark("b2", "https://b.example/");
  behind["reading_progress"] = -1;
  // The umlaut in the tag shows that lower-casing reaches beyond ASCII: " ÄRGER " must become
  // "ärger".
  const std::string text = file_with({collection("c1", "  Work ")}, {tag(" ÄRGER ")}, {b, behind}).dump();
  const auto read = parse_library_export(text);
  // Has to stop the test on failure, since the lines below read the result. The error text is
  // built only when the assertion fails, so a good result is never asked for its error.
  ASSERT_TRUE(read) << records::to_json_text(read.error());
  EXPECT_EQ(read->collections[0].name, "Work");
  EXPECT_EQ(read->tags[0].name, "ärger");
  EXPECT_EQ(read->tags[0].created_at, "2026-01-01T00:00:00.000Z");
  const records::JsonBookmark& first = read->bookmarks[0];
  EXPECT_EQ(first.url, "https://www.news.example/a");
  EXPECT_EQ(first.domain, "news.example");
  EXPECT_EQ(first.created_at, "2026-03-01T08:00:00.000Z");
  EXPECT_EQ(first.image_url, std::nullopt);
  EXPECT_EQ(first.favicon_url, "https://icons.example/i.png");
  // Checked before the value is taken out, because a site name may be missing.
  ASSERT_TRUE(first.site_name);
  EXPECT_THAT(*first.site_name, ::testing::StartsWith("A very xxx"));
  EXPECT_THAT(*first.site_name, ::testing::EndsWith("…"));
  EXPECT_EQ(first.reading_progress, 1.0);
  EXPECT_EQ(first.tags, (std::vector<std::string>{"read", "later"}));
  EXPECT_EQ(read->bookmarks[1].reading_progress, 0.0);
  EXPECT_EQ(read->exported_at, "2026-12-15T08:00:00.000Z");
}

} // namespace
} // namespace tessalytack::transfer
