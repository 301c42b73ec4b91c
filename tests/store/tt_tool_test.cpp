// The developer tool run as a program on real library files, the way a reviewer uses it.
#include "store_library.hpp"

#include "support/child_process.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

namespace tessalytack::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Each test seeds the library through the inherited helpers, runs the tool with `tt` as a separate
// process on that same file, and reads the result through `answer`. The fixture's own connection
// stays open meanwhile, so the tool works beside another user of the file.
class ToolRun : public StoreLibrary {
protected:
  ChildResult tt(const std::filesystem::path& file, const std::string& command, const std::string& args,
                 std::optional<std::string> stdin_text = std::nullopt) {
    // The tool is found under TT_BINARY_DIR, so whatever starts these tests must set that
    // variable.
    const char* binary_dir = std::getenv("TT_BINARY_DIR");
    EXPECT_NE(binary_dir, nullptr);
    // The arguments go straight to the program with no shell between, so the quotes and braces of
    // the JSON need no escaping. Without `stdin_text` the child reads /dev/null.
    return run_child({.argv = {std::string(binary_dir) + "/tools/tt", file.string(), command, args},
                      .stdin_text = std::move(stdin_text)});
  }
  // The answer line, after checking how the tool ended.
  Json answer(const ChildResult& result, int exit_code = 0) {
    EXPECT_EQ(result.exit_code, exit_code) << result.err;
    // Events may follow the answer on later lines, so parsing stops at the first newline; with no
    // newline the whole output is taken. Text that is not JSON gives a discarded value instead of
    // an exception, and the caller's comparisons then fail.
    return Json::parse(result.out.substr(0, result.out.find('\n')), nullptr, false);
  }
};

TEST_F(ToolRun, PagesASearchByTitleAndFollowsTheCursor) {
  // In a fresh library these rows get ids 1 to 5. "ab cde" needs both parts somewhere in the
  // title, even inside a word: rows 1, 2 and 4 match, while "zz cde three" lacks "ab".
  for (const char* title : {"ab cdef one", "ab cdef two", "zz cde three", "ab xcdex four", "none"})
    add_row(std::string("https://x.example/") + title, title, "2024-01-01T00:00:00.000Z");
  const auto first = answer(tt(path(), "get_bookmarks", R"({"query":{"search":"ab cde","sort":"title","limit":2}})"));
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["title"], "ab cdef one");
  EXPECT_EQ(first["items"][1]["title"], "ab cdef two");
  EXPECT_EQ(first["total"], 3);
  ASSERT_TRUE(first["next"]["key"].is_string());

  // The cursor goes back whole, just as the first page gave it, with the same search and sort.
  Json next = {{"query", {{"search", "ab cde"}, {"sort", "title"}, {"limit", 2}, {"after", first["next"]}}}};
  const auto second = answer(tt(path(), "get_bookmarks", next.dump()));
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["title"], "ab xcdex four");
  // The last page has no cursor, and the total comes with the first page alone.
  EXPECT_TRUE(second["next"].is_null());
  EXPECT_TRUE(second["total"].is_null());

  // Three ids come back despite a limit of 1: this command answers with the whole match. The rows
  // share one creation time, so the expected order is by id.
  EXPECT_EQ(answer(tt(path(), "get_bookmark_ids", R"({"query":{"search":"ab","sort":"oldest","limit":1}})")),
            Json::parse("[1,2,4]"));
}

TEST_F(ToolRun, BacksUpAndRestoresALibraryFile) {
  add_row("https://x.example/kept", "kept", "2024-01-01T00:00:00.000Z");
  const auto summary = answer(tt(path(), "back_up_now", "{}"));
  EXPECT_EQ(summary["copies"], 1);
  const auto listed = answer(tt(path(), "list_backups", "{}"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["bookmarks"], 1);

  // A valid export with no bookmarks. Restoring it in replace mode must remove the row "kept",
  // which the count of 0 below confirms.
  const Json file = {{"format", "tessaly-tack"}, {"version", 1},         {"exported_at", "2026-12-15T08:00:00.000Z"},
                     {"app_version", "0.1.0"},   {"collections", Json::array()}, {"tags", Json::array()},
                     {"bookmarks", Json::array()}};
  const Json args = {{"content", file.dump()}, {"mode", "replace"}};
  const auto restored = answer(tt(path(), "restore_library", "-", args.dump()));
  EXPECT_EQ(restored["outcome"], "restored");
  EXPECT_EQ(answer(tt(path(), "check_restore", "-", Json{{"content", file.dump()}}.dump()))["preview"]["current"], 0);
}

TEST_F(ToolRun, MakesANewLibraryAndReportsEvents) {
  const auto fresh = path().parent_path() / "new.db";
  EXPECT_EQ(answer(tt(fresh, "get_bookmarks", R"({"query":{}})")),
            Json::parse(R"({"items":[],"total":0,"next":null,"since_counts":null})"));
  // The raw output is compared here because `answer` would drop the event line after the 0.
  const auto rebuilt = tt(fresh, "rebuild_search_index", "{}");
  EXPECT_EQ(rebuilt.exit_code, 0);
  EXPECT_EQ(rebuilt.out, "0\n{\"event\":\"library-invalidated\",\"payload\":null}\n");
}

TEST_F(ToolRun, TakesArgumentsFromAFileOrStandardInput) {
  add_row("https://x.example/long", "long", "2024-01-01T00:00:00.000Z");
  // Longer than one command-line argument may be (128 KiB on Linux); keys no parameter names are
  // passed over.
  const std::string args = R"({"query":{"search":"long"},"padding":")" + std::string(200'000, 'p') + "\"}";
  const auto file = path().parent_path() / "args.json";
  // The stream is a temporary, so the file is flushed and closed before the tool starts.
  std::ofstream(file, std::ios::binary) << args;
  for (const auto& [given, input] :
       {std::pair<std::string, std::optional<std::string>>{"@" + file.string(), {}}, {"-", args}})
    EXPECT_EQ(answer(tt(path(), "get_bookmarks", given, input))["total"], 1) << given;

  // Exit code 2 means that the tool could not use its command line or input; a command that
  // refuses its arguments ends with 1, as the next test shows.
  const auto missing = tt(path(), "get_bookmarks", "@" + (path().parent_path() / "none.json").string());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot read"));
  const auto not_json = tt(path(), "get_bookmarks", "-", "{\"query\":");
  EXPECT_EQ(not_json.exit_code, 2);
  EXPECT_THAT(not_json.err, HasSubstr("one JSON object"));
}

TEST_F(ToolRun, RefusesBadArgumentsBeforeAnyWork) {
  // Each case pairs an argument text with a fragment that the refusal must contain.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {R"({"query":5})", "invalid type"},
      {R"({"query":"newest"})", "invalid type"},
      {R"({"query":[null, null]})", "invalid length 2"},
      {R"({"query":{"limit":-1}})", "expected u32"},
      {R"({"query":{"sort":"random"}})", "random"},
      {R"({"query":{"after":{"at":"x"}}})", "id"},
      {R"({})", "missing required key query"},
  };
  for (const auto& c : cases) {
    // An argument that does not convert is the dispatcher's plain text, not an error record.
    const auto refused = answer(tt(path(), "get_bookmarks", c.args), 1);
    ASSERT_TRUE(refused.is_string()) << c.args;
    EXPECT_THAT(refused.get<std::string>(), HasSubstr("invalid args `query` for command `get_bookmarks`: ")) << c.args;
    EXPECT_THAT(refused.get<std::string>(), HasSubstr(c.says)) << c.args;
  }
  // A cursor key that is not hexadecimal is a defined empty page.
  const auto empty =
      answer(tt(path(), "get_bookmarks", R"({"query":{"sort":"title","after":{"at":"x","id":1,"key":"zz"}}})"));
  EXPECT_TRUE(empty["items"].empty());

  // The message for an unknown name must mention a real command.
  const auto unknown = tt(path(), "no_such_command", "{}");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("get_bookmarks"));
}

} // namespace
} // namespace tessalytack::testing
