// The three exports of a small library against their golden files, the selections, the JSON
// file's reader, the CSV cell guard, and the bookmark HTML file read back by the importer.
#include "transfer/library_export.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"
#include "transfer/bookmark_file.hpp"
#include "transfer/bookmark_import.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::transfer {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// The instant 2024-03-01T08:05:09.123Z, handed to the exports in place of the clock so that the
// JSON text can be compared with a stored file byte for byte on every run.
const values::UtcTime kNow = sys_days(2024y / March / 1) + hours(8) + minutes(5) + seconds(9) + milliseconds(123);

// Two of the headings begin with characters that a spreadsheet reads as the start of a formula, so
// the header row has to pass through the same guard as the data: "-URL" must come out as '-URL.
const records::CsvColumns kColumns{"Title", "-URL",       "Domain", "Collection", "Tags",
                                   "Notes", "=Favourite", "Inbox",  "Saved"};

// A zone east of UTC for the whole test, so the CSV's local times are fixed.
class EastOfUtc {
public:
  // In a POSIX zone string the number counts hours west of UTC, so "JST-9" lies nine hours ahead.
  // The bookmark saved at 2024-01-01T23:30Z thus falls on 2024-01-02 at 08:30 local time, and a
  // date taken in UTC by mistake would show up.
  EastOfUtc() {
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* zone = std::getenv("TZ"))
      saved_ = zone;
    setenv("TZ", "JST-9", 1);
    // Makes the C library read TZ again; conversions such as localtime_r are not bound to notice
    // the change by themselves.
    tzset();
  }
  ~EastOfUtc() {
    // A variable that was unset has to be removed again. Setting it to an empty text would select
    // UTC and not the system's own zone, and later tests in the process would see that.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  // Empty when TZ was not set at all, which differs from a TZ set to an empty text.
  std::optional<std::string> saved_;
};

// Each test gets its own fresh library with the same five bookmarks: one trashed, one without a
// collection, and one three collections deep. The names and titles hold quotes, ampersands,
// markup, non-Latin text and a leading "=" or "-", so that each format has something to escape.
class LibraryExport : public ::testing::Test {
protected:
  LibraryExport() : db_(testing::open_fresh_library(dir_.path() / "tessalytack.db")) {
    // Projects holds Work "W", which holds Deep, so bookmark 4 reaches the root through two
    // parents. Empty has no bookmark, and bookmark 3 is the trashed one. The golden files and the
    // counts in the tests below depend on these rows; changing one means changing them too.
    MUST(db_.execute_batch(R"(
INSERT INTO collections (id, uid, name, created_at, position_key, parent_id) VALUES
  (1, 'c-projects', 'Projects', '2023-01-01T00:00:00.000Z', 'a', NULL),
  (2, 'c-work', 'Work "W"', '2023-01-02T00:00:00.000Z', NULL, 1),
  (3, 'c-deep', 'Deep', '2023-01-03T00:00:00.000Z', NULL, 2),
  (4, 'c-empty', 'Empty', '2023-01-04T00:00:00.000Z', 'b', NULL),
  (5, 'c-reading', 'reading', '2023-01-05T00:00:00.000Z', NULL, NULL);
INSERT INTO tags (id, uid, name, created_at) VALUES
  (1, 't-news', 'news', '2023-02-01T00:00:00.000Z'),
  (2, 't-ab', 'a&b', '2023-02-02T00:00:00.000Z'),
  (3, 't-tech', 'tech', '2023-02-03T00:00:00.000Z');
INSERT INTO bookmarks (id, uid, url, title, description, notes, domain, is_favorite, collection_id, source,
                       created_at, updated_at, triaged_at, deleted_at, reading_progress, site_name) VALUES
  (1, 'b-formula', 'https://a.example/x?y=1&z=2', '=SUM(A1)', 'not exported to HTML', 'line one
  line two ', 'a.example', 1, 2, 'import', '2024-01-02T03:04:05.678Z', '2024-01-03T00:00:00.000Z',
   '2024-01-03T00:00:00.000Z', NULL, 0, NULL),
  (2, 'b-plain', 'https://b.example/', 'Plain, "quoted"', NULL, '   ', 'b.example', 0, NULL, NULL,
   '2024-01-01T23:30:00.000Z', '2024-01-01T23:30:00.000Z', NULL, NULL, 0.25, 'B site'),
  (3, 'b-gone', 'https://gone.example/', 'Gone', NULL, NULL, 'gone.example', 0, 5, 'app',
   '2024-01-04T00:00:00.000Z', '2024-01-05T00:00:00.000Z', '2024-01-04T00:00:00.000Z', '2024-01-05T00:00:00.000Z',
   0, NULL),
  (4, 'b-tips', 'https://c.example/tips', '-5 tips <b>&amp;</b>', NULL, NULL, 'c.example', 0, 3, 'app',
   '2023-12-31T00:00:00.000Z', '2023-12-31T00:00:00.000Z', '2023-12-31T00:00:00.000Z', NULL, 0, NULL),
  (5, 'b-read', 'https://d.example/', 'Читать 読む', NULL, NULL, 'd.example', 0, 5, 'app',
   '2023-06-01T12:00:00.000Z', '2023-06-01T12:00:00.000Z', '2023-06-01T12:00:00.000Z', NULL, 0, NULL);
INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 1), (1, 2), (4, 3), (3, 1);
)"));
  }

  static std::string golden(const char* name) { return testing::read_file(testing::fixtures_dir() / "export" / name); }

  // The order of these members matters. The zone is set before anything else runs, and the folder
  // exists before the database opens in it; on the way out the connection closes first, then the
  // folder goes, then the zone is restored.
  EastOfUtc zone_;
  testing::TempDir dir_;
  db::Connection db_;
};

TEST_F(LibraryExport, EachFormatWritesItsGoldenFile) {
  const auto json = MUST(export_json(db_, std::nullopt, kNow));
  // Without a selection the JSON file also holds the trashed bookmark, hence five here and four
  // for the HTML and CSV exports below.
  EXPECT_EQ(json.count, 5u);
  EXPECT_EQ(json.text, golden("library.json"));
  const auto html = MUST(export_html(db_, std::nullopt));
  EXPECT_EQ(html.count, 4u);
  EXPECT_EQ(html.text, golden("bookmarks.html"));
  const auto csv = MUST(export_csv(db_, std::nullopt, kColumns, ","));
  EXPECT_EQ(csv.count, 4u);
  EXPECT_EQ(csv.text, golden("library.csv"));
  // The separator also decides which cells need quotes, so this file is not just the comma file
  // with one character swapped.
  const auto semicolons = MUST(export_csv(db_, std::nullopt, kColumns, ";"));
  EXPECT_EQ(semicolons.text, golden("library-semicolons.csv"));
}

TEST_F(LibraryExport, ASelectionCarriesItsCollectionsAndTagsAndTheTrashWhenChosen) {
  // The ids are given as 4, 3 but come back newest first: b-gone was saved on 2024-01-04 and
  // b-tips on 2023-12-31. Reading the text back through the file's own reader also shows that an
  // export of a part is still a file the reader accepts.
  const auto file = MUST(read_library_file(MUST(export_json(db_, std::vector<std::int64_t>{4, 3}, kNow)).text));
  std::vector<std::string> collections, tags, bookmarks;
  for (const auto& c : file.collections)
    collections.push_back(c.name);
  for (const auto& t : file.tags)
    tags.push_back(t.name);
  for (const auto& b : file.bookmarks)
    bookmarks.push_back(b.uid);
  // Deep brings its parents Work "W" and Projects, so that no parent reference points outside the
  // file, and the unused Empty stays out. The order ignores case: by plain byte values "Work"
  // would come before "reading".
  EXPECT_THAT(collections, ElementsAre("Deep", "Projects", "reading", "Work \"W\""));
  EXPECT_THAT(tags, ElementsAre("news", "tech"));
  EXPECT_THAT(bookmarks, ElementsAre("b-gone", "b-tips"));

  // A trashed bookmark is left out of the whole-library HTML but written when its id is chosen.
  // Its collection is reading, so the Projects branch must not appear.
  const auto html = MUST(export_html(db_, std::vector<std::int64_t>{3}));
  EXPECT_EQ(html.count, 1u);
  EXPECT_THAT(html.text, ::testing::HasSubstr(">Gone</A>"));
  EXPECT_THAT(html.text, ::testing::Not(::testing::HasSubstr("Projects")));

  // An empty selection means no bookmarks, whereas std::nullopt means the whole library. Mixing
  // the two up would export everything when nothing was chosen.
  const auto none = MUST(export_json(db_, std::vector<std::int64_t>{}, kNow));
  EXPECT_EQ(none.count, 0u);
  const auto empty = MUST(read_library_file(none.text));
  EXPECT_TRUE(empty.collections.empty() && empty.tags.empty() && empty.bookmarks.empty());
  // An id that matches no row is no error: the result is the byte-order mark and the header row,
  // ended by CRLF.
  EXPECT_EQ(MUST(export_csv(db_, std::vector<std::int64_t>{99}, kColumns, ",")).text,
            "\xEF\xBB\xBFTitle,'-URL,Domain,Collection,Tags,Notes,'=Favourite,Inbox,Saved\r\n");
}

TEST_F(LibraryExport, TheWholeLibraryComesNewestFirstWithTheTrashAmongIt) {
  // Trashed and kept bookmarks interleaved, some saved at the same instant (the id decides).
  for (int i = 0; i < 40; ++i)
    MUST(db::execute(db_,
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
                     "(?1, ?2, 't', 'o.example', ?3, ?3, CASE WHEN ?4 THEN ?3 END)",
                     "o-" + std::to_string(i), "https://o.example/" + std::to_string(i),
                     fmt::format("2023-0{}-01T00:00:00.000Z", 1 + i % 7), i % 3 == 0));
  const auto file = MUST(read_library_file(MUST(export_json(db_, std::nullopt, kNow)).text));
  std::vector<std::string> uids;
  for (const auto& b : file.bookmarks)
    uids.push_back(b.uid);
  // The expected order comes straight from the table, with no filter on deleted_at. Any export
  // that appended the trash at the end, or left ties to chance, would differ.
  EXPECT_EQ(uids, MUST(db::collect_rows(db_, "SELECT uid FROM bookmarks ORDER BY created_at DESC, id DESC")));
}

// Notes long enough that the file takes several parts; a sink that fails stops the export there.
TEST_F(LibraryExport, TheLibraryFileGoesOutInPartsThatMakeTheWholeText) {
  // Five notes of half a part each come to two and a half parts of notes alone. Each is filled
  // with its own letter, so parts that were lost or swapped would change the joined text.
  for (int i = 0; i < 5; ++i)
    MUST(db::execute(db_,
                     "INSERT INTO bookmarks (uid, url, title, domain, notes, created_at, updated_at) VALUES "
                     "(?1, ?2, 't', 'n.example', ?3, ?4, ?4)",
                     "n-" + std::to_string(i), "https://n.example/" + std::to_string(i),
                     std::string(kExportPart / 2, static_cast<char>('a' + i)),
                     fmt::format("2022-0{}-01T00:00:00.000Z", 1 + i)));
  const auto whole = MUST(export_json(db_, std::nullopt, kNow));
  std::vector<std::string> parts;
  const auto count = write_json_export(db_, std::nullopt, kNow, [&](std::string_view part) {
    // Copied, so that the check does not rely on the view staying valid after the sink returns.
    parts.emplace_back(part);
    return std::expected<void, IoError>();
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, whole.count);
  std::string joined;
  for (const std::string& part : parts)
    joined += part;
  EXPECT_EQ(joined, whole.text);
  // Must stop the test if it fails: with a single part the text would not have been split, and the
  // loop below would check nothing.
  ASSERT_GT(parts.size(), 1u);
  // A part may run past kExportPart, but not to twice its size. The last part is left out of the
  // check.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    EXPECT_LT(parts[i].size(), 2 * kExportPart) << i;

  std::size_t calls = 0;
  const auto refused = write_json_export(db_, std::nullopt, kNow, [&](std::string_view) {
    ++calls;
    // The sink refuses its first part as a full disk would. The error must come back unchanged to
    // the caller, and the count of calls shows that no further part was offered after the refusal.
    return std::expected<void, IoError>(std::unexpected(IoError::from_errno(ENOSPC)));
  });
  ASSERT_FALSE(refused);
  // The error is a variant, so the kind is asserted first; std::get on another kind would throw.
  ASSERT_TRUE(std::holds_alternative<IoError>(refused.error()));
  EXPECT_EQ(std::get<IoError>(refused.error()).code.value(), ENOSPC);
  EXPECT_EQ(calls, 1u);
}

TEST(LibraryFileReader, RecognisesRefusesAndReportsDamage) {
  const std::string head = R"({"format":"tessaly-tack","exported_at":"x","app_version":"0.1.0",)";
  // Left without its closing brace on purpose: each case appends the fields it needs and then
  // closes the object. Closed as it stands, it lacks "tags".
  const std::string bookmark =
      R"({"uid":"u","url":"https://a/","title":"","domain":"a","is_favorite":false,"created_at":"x","updated_at":"x")";
  const auto library = [&](const std::string& version, const std::string& bookmarks) {
    return head + R"("version":)" + version + R"(,"collections":[],"tags":[],"bookmarks":[)" + bookmarks + "]}";
  };
  // A case without a refusal must be read. Version 0, repeated byte-order marks and unknown fields
  // are accepted, while 1.0 is refused although it equals 1, because the version must be written
  // as an integer. An absent reading_progress is fine, but an explicit null is damage.
  const struct {
    std::string text;
    std::optional<LibraryFileRefusal> refusal;
  } cases[] = {
      {library("1", ""), std::nullopt},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + library("0", bookmark + R"(,"tags":[],"extra":1})"), std::nullopt},
      {"{", LibraryFileRefusal{.fault = LibraryFileFault::not_json}},
      {"[]", LibraryFileRefusal{.fault = LibraryFileFault::not_ours}},
      {library("-1", ""), LibraryFileRefusal{.fault = LibraryFileFault::not_ours}},
      {library("1.5", ""), LibraryFileRefusal{.fault = LibraryFileFault::not_ours}},
      {library("1.0", ""), LibraryFileRefusal{.fault = LibraryFileFault::not_ours}},
      {R"({"format":"Tessaly-Tack","version":1})", LibraryFileRefusal{.fault = LibraryFileFault::not_ours}},
      {library("2", ""), LibraryFileRefusal{.fault = LibraryFileFault::newer, .version = 2}},
      {library("1", bookmark + "}"),
       LibraryFileRefusal{.fault = LibraryFileFault::damaged, .detail = "missing field `tags`"}},
      {library("1", bookmark + R"(,"tags":5})"),
       LibraryFileRefusal{.fault = LibraryFileFault::damaged,
                          .detail = "invalid type: integer `5`, expected a sequence"}},
      {library("1", bookmark + R"(,"tags":[],"reading_progress":null})"),
       LibraryFileRefusal{.fault = LibraryFileFault::damaged, .detail = "invalid type: null, expected f64"}},
  };
  for (const auto& c : cases) {
    const auto read = read_library_file(c.text);
    if (c.refusal) {
      ASSERT_FALSE(read) << c.text;
      // Compares the whole refusal, so the version and detail must also keep their defaults where
      // a case does not name them.
      EXPECT_EQ(read.error(), *c.refusal) << c.text;
    } else
      EXPECT_TRUE(read) << c.text << ": " << read.error().detail;
  }
}

TEST(CsvCell, DefusesFormulasAndQuotesWhatNeedsIt) {
  // Only the first character decides about the apostrophe, so "a=b+c" stays as it is. Quoting is a
  // separate step that depends on the separator: "a, b" is quoted for a comma file only. A leading
  // carriage return needs both, and the apostrophe then goes inside the quotes.
  const struct {
    const char* text;
    const char* separator;
    const char* cell;
  } cases[] = {
      {"", ",", ""},
      {"=SUM(A1)", ",", "'=SUM(A1)"},
      {"+1", ",", "'+1"},
      {"-5 tips", ",", "'-5 tips"},
      {"@home", ",", "'@home"},
      {"\tlead", ",", "'\tlead"},
      {"\rlead", ",", "\"'\rlead\""},
      {"a=b+c", ",", "a=b+c"},
      {"a, b", ",", "\"a, b\""},
      {"a, b", ";", "a, b"},
      {"a; b", ";", "\"a; b\""},
      {"say \"hi\"", ",", "\"say \"\"hi\"\"\""},
      {" padded", ",", "\" padded\""},
      {"two\nlines", ";", "\"two\nlines\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(csv_cell(c.text, c.separator), c.cell) << c.text;
}

// Goes from the seeded library to HTML and through the importer into an empty library, then
// compares what both hold. Notes and the favourite mark are not part of the comparison.
TEST_F(LibraryExport, TheBookmarkFileComesBackThroughTheImport) {
  const auto html = MUST(export_html(db_, std::nullopt));
  // Declared before the connection, so that the database is closed before its folder is removed.
  testing::TempDir other;
  db::Connection fresh = testing::open_fresh_library(other.path() / "tessalytack.db");
  const auto report = MUST(import_links(fresh, parse_bookmark_file(html.text, kNow), false, kNow, {}));
  EXPECT_EQ(report.added, 4u);
  // Gives one text line per kept bookmark. The recursive part climbs from the bookmark's
  // collection, at depth 0, to the root; sorting by falling depth puts the root first, as in
  // Projects/Work "W". The times are cut to 19 characters, so .678 seconds do not count. Without
  // coalesce, a bookmark with no collection or tags would turn its whole line into NULL.
  const std::string kRows =
      "WITH RECURSIVE up(bookmark, id, name, parent_id, depth) AS ("
      " SELECT b.id, c.id, c.name, c.parent_id, 0 FROM bookmarks b JOIN collections c ON c.id = b.collection_id"
      " UNION ALL SELECT up.bookmark, c.id, c.name, c.parent_id, up.depth + 1 FROM collections c"
      " JOIN up ON c.id = up.parent_id)"
      " SELECT b.url || ' | ' || b.title || ' | ' || substr(b.created_at, 1, 19) || ' | ' ||"
      " coalesce((SELECT group_concat(name, '/') FROM (SELECT name FROM up WHERE bookmark = b.id"
      " ORDER BY depth DESC)), '') || ' | ' || coalesce((SELECT group_concat(name, ',') FROM (SELECT t.name"
      " FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = b.id ORDER BY t.name)), '')"
      " FROM bookmarks b WHERE b.deleted_at IS NULL ORDER BY b.url";
  EXPECT_EQ(MUST(db::collect_rows(fresh, kRows)), MUST(db::collect_rows(db_, kRows)));
}

// The library file's text is written as it goes; it must be what the record forms dump.
TEST(LibraryFileText, IsWhatTheRecordFormsDump) {
  // Sets no optional field, so that the writer's form for missing values is compared too.
  records::JsonBookmark plain{.uid = "b-1",
                              .url = "https://example.org/a?x=1&y=2",
                              .title = "Plain",
                              .domain = "example.org",
                              .created_at = "2024-01-01T00:00:00.000Z",
                              .updated_at = "2024-01-02T00:00:00.000Z"};
  records::JsonBookmark tricky = plain;
  tricky.uid = "b-2";
  // Mixes characters that JSON must escape (quote, backslash, control characters) with ones that
  // may stand as they are (DEL, slash, two- and three-byte UTF-8).
  tricky.title = "Quote \" back\\slash \x01\x1f tab\t line\n del\x7f caf\xC3\xA9 \xE6\x97\xA5 / <b>";
  // A two-byte sequence cut after its first byte, and two bytes that never occur in UTF-8. The
  // dump below replaces such bytes, and the writer has to replace them in the same way.
  tricky.description = "cut \xC3 and bad \xFF\xFE bytes";
  // Set but empty, which is not the same as a missing value.
  tricky.notes = "";
  tricky.image_url = "https://img.example/\u00e9.png";
  tricky.site_name = "Site";
  tricky.is_favorite = true;
  tricky.collection = "c-1";
  tricky.tags = {"a&b", "caf\xC3\xA9", "\"q\""};
  tricky.source = "import";
  tricky.source_name = "Browser";
  tricky.triaged_at = "2024-01-03T00:00:00.000Z";
  tricky.deleted_at = "2024-01-04T00:00:00.000Z";
  tricky.reading_at = "2024-01-05T00:00:00.000Z";
  // The sum is 0.30000000000000004 as a double, so a writer that prints fewer digits than the dump
  // is caught.
  tricky.reading_progress = 0.1 + 0.2;
  tricky.read_at = "2024-01-06T00:00:00.000Z";
  records::JsonBookmark whole = plain;
  whole.uid = "b-3";
  // A whole number held as a floating-point value: the dump writes it as 1.0, and a plain "1"
  // would differ.
  whole.reading_progress = 1;
  // The two collections complement each other: each optional value that one leaves out is set in
  // the other, including a position of 0, which must not be taken for a missing one.
  const records::JsonLibrary library{
      .format = "tessaly-tack",
      .version = 1,
      .exported_at = "2024-03-01T08:05:09.123Z",
      .app_version = "0.1.0",
      .collections = {{"c-1", "Top \"1\"", std::nullopt, std::nullopt, "2023-01-01T00:00:00.000Z", 0, std::nullopt},
                      {"c-2", "Child", "#ff0000", "star", "2023-01-02T00:00:00.000Z", std::nullopt, "c-1"}},
      .tags = {{"t-1", "a&b", "2023-02-01T00:00:00.000Z"}},
      .bookmarks = {plain, tricky, whole}};
  // The default library adds the case where all lists are empty. The dump indents by two spaces,
  // keeps non-ASCII text unescaped, and replaces invalid UTF-8 where the default handler would
  // throw.
  for (const records::JsonLibrary& file : {library, records::JsonLibrary{}})
    EXPECT_EQ(library_file_text(file),
              records::to_json(file).dump(2, ' ', false, records::Json::error_handler_t::replace));
}

} // namespace
} // namespace tessalytack::transfer
