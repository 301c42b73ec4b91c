// The assistant set-up: the texts to paste, checked by a real shell where quoting matters, and
// the ".mcpb" bundle, checked by ZIP readers nobody here wrote (unzip and Python's zipfile), and
// the two commands through the program's table with the file dialog the test answers.
#include "mcp/assistant_setup.hpp"

#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "support/child_process.hpp"
#include "support/chosen_files.hpp"
#include "support/command_library.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace tessalytack::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the texts and the bundle that connect an assistant to the server program. The builders
// are called directly first: their texts go through a real shell, and the bundle goes through
// outside ZIP readers run as child processes. The last fixture reaches the same work through the
// command table, with a scripted file dialog shared between the test and the commands. Splitting
// text into lines keeps the empty piece after a final line feed, so an expected listing of printed
// output ends with an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

TEST(AssistantSetup, TextsNameTheServerAsOneQuotedWord) {
  const McpSetup setup = mcp_client_config("/opt/app/tessalytack-mcp");
  EXPECT_EQ(setup.server, "/opt/app/tessalytack-mcp");
  EXPECT_FALSE(setup.installed);
  EXPECT_EQ(setup.claude_code, "claude mcp add --scope user tessaly-tack -- '/opt/app/tessalytack-mcp'");
  EXPECT_EQ(setup.codex, "codex mcp add tessaly-tack -- '/opt/app/tessalytack-mcp'");
  EXPECT_THAT(lines_of(setup.json),
              ElementsAre("{", "  \"mcpServers\": {", "    \"tessaly-tack\": {",
                          "      \"command\": \"/opt/app/tessalytack-mcp\"", "    }", "  }", "}"));
  // Forty characters reach just into the second key, which pins "server" as the first field and
  // the start of the next one without depending on the rest.
  EXPECT_EQ(records::compact_json(records::to_json(setup)).substr(0, 40),
            R"({"server":"/opt/app/tessalytack-mcp","in)");

  // Pasted into a shell, every path stays one word, as it is, and nothing in it runs.
  testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  // Each path holds something a shell treats specially: a space, a double quote, two forms of
  // command substitution, a single quote, the very sequence that escapes one, and a variable.
  for (const std::string& path : std::vector<std::string>{
           "/opt/my apps/tessalytack-mcp", "/opt/a\"b/tessalytack-mcp", "/opt/$(touch " + marker + ")/x",
           "/opt/`touch " + marker + "`/x", "/opt/it's/tessalytack-mcp", "/opt/'\\''/x", "/opt/$HOME/x"}) {
    SCOPED_TRACE(path);
    const std::string line = mcp_client_config(path).codex;
    // Skips the four characters of " -- ", so the word is everything the command line passes as
    // the server, quotes included.
    const std::string word = line.substr(line.find(" -- ") + 4);
    // printf repeats its format for each argument, so the bar shows where words end. A path split
    // at its space would print "/opt/my|apps/tessalytack-mcp|" instead of one bar at the end.
    const auto run = testing::run_child({.argv = {"/bin/sh", "-c", "printf '%s|' " + word}, .timeout = 10s});
    EXPECT_EQ(run.out, path + "|");
    // The marker file would exist if the shell had run either touch command inside a path.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The check follows symbolic links: a link to a regular file counts as installed, while a folder
// or a missing path does not.
TEST(AssistantSetup, InstalledOnlyForARegularFile) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  testing::write_file(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(mcp_client_config(dir / "file").installed);
  EXPECT_TRUE(mcp_client_config(dir / "link").installed);
  EXPECT_FALSE(mcp_client_config(dir / "folder").installed);
  EXPECT_FALSE(mcp_client_config(dir / "missing").installed);
}

// What Python's zipfile reads of each entry: name, method, flags, system, mode, date, size.
constexpr const char* kListEntries = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type, hex(i.flag_bits), i.create_system, oct(i.external_attr >> 16),
              '%04d-%02d-%02d' % i.date_time[:3], i.file_size)
)";

// Gives each test its own folder with an executable "server" of 5,022 bytes of plain text. The
// bundle tests never run it; they compare its bytes, size and mode with what the ZIP readers
// report.
class Bundle : public ::testing::Test {
protected:
  Bundle() {
    std::filesystem::create_directories(server_.parent_path());
    testing::write_file(server_, std::string(5000, 'x') + "the server's own bytes");
    ::chmod(server_.c_str(), 0755);
  }

  std::string entry(const std::filesystem::path& bundle, const std::string& name) {
    // With -p unzip writes only the entry's bytes to standard output, so the result can be
    // compared with a file directly.
    return testing::run_child({.argv = {"unzip", "-p", bundle.string(), name}, .timeout = 30s}).out;
  }

  // Must stay declared before the server path, which is built from it; members are initialised in
  // declaration order.
  testing::TempDir dir_;
  const std::filesystem::path server_ = dir_ / "app/tessalytack-mcp";
};

TEST_F(Bundle, IsAZipOtherReadersTakeWithTheThreeEntriesAndTheirModes) {
  const auto bundle = dir_ / "out/tessaly-tack.mcpb";
  // The folder has to exist beforehand, since building into a missing folder fails, as the next
  // test shows.
  std::filesystem::create_directories(bundle.parent_path());
  ASSERT_TRUE(build_mcpb_bundle(server_, bundle, "https://tack.example/"));

  // Both readers unpack every entry and compare checksums, so a wrong size, offset or checksum
  // fails here before any content is looked at.
  EXPECT_EQ(testing::run_child({.argv = {"unzip", "-t", bundle.string()}, .timeout = 30s}).exit_code, 0);
  EXPECT_EQ(testing::run_child({.argv = {"python3", "-m", "zipfile", "-t", bundle.string()}, .timeout = 30s}).exit_code,
            0);
  const auto listed = testing::run_child({.argv = {"python3", "-c", kListEntries, bundle.string()}, .timeout = 30s});
  const std::string server_size = std::to_string(std::filesystem::file_size(server_));
  const std::string manifest = entry(bundle, "manifest.json");
  const std::string icon = entry(bundle, "icon.png");
  // Method 8 is deflate, flag 0x800 marks UTF-8 names, and system 3 is Unix, which is why the high
  // half of the external attributes holds a file mode. Only the server entry is executable. The
  // date is the earliest a ZIP can hold, not the time of the build.
  EXPECT_THAT(lines_of(listed.out),
              ElementsAre("manifest.json 8 0x800 3 0o100644 1980-01-01 " + std::to_string(manifest.size()),
                          "icon.png 8 0x800 3 0o100644 1980-01-01 " + std::to_string(icon.size()),
                          "server/tessalytack-mcp 8 0x800 3 0o100755 1980-01-01 " + server_size, ""));
  EXPECT_EQ(entry(bundle, "server/tessalytack-mcp"), testing::read_file(server_));

  // The icon: a 128 x 128 PNG, 8 bits a channel, with alpha.
  ASSERT_GE(icon.size(), 33U);
  // The first 8 bytes are the PNG signature. The header chunk follows with a 4-byte length, its
  // type at offset 12, then width and height as big-endian numbers (0x80 is 128), the bit depth 8
  // and colour type 6 at offset 25. Together with its checksum that chunk ends at byte 33, the
  // size asked for above.
  EXPECT_EQ(icon.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(icon.substr(12, 4), "IHDR");
  // The length is passed explicitly because the literal begins with a zero byte; without it the
  // string would come out empty.
  EXPECT_EQ(icon.substr(16, 10), std::string("\0\0\0\x80\0\0\0\x80\x08\x06", 10));

  // The ordered type keeps the keys as they stand in the file. The default JSON type would sort
  // them, and the check of their order below would prove nothing.
  const auto parsed = nlohmann::ordered_json::parse(manifest);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items())
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("author", "compatibility", "description", "display_name", "homepage", "icon", "license",
                                "manifest_version", "name", "server", "tools", "version"));
  // The command starts the packed copy relative to the unpacked bundle, while the environment
  // entry carries the path of the server file the bundle was made from.
  EXPECT_EQ(
      parsed.at("server").dump(),
      R"({"entry_point":"server/tessalytack-mcp","mcp_config":{"args":[],"command":"${__dirname}/server/tessalytack-mcp","env":{"TESSALYTACK_MCP_SERVER":")" +
          server_.string() + R"("}},"type":"binary"})");
  EXPECT_EQ(parsed.at("author").dump(), R"({"name":"Tessaly","url":"https://tack.example/"})");
  EXPECT_EQ(parsed.at("tools").size(), 8U);
  EXPECT_EQ(parsed.at("tools").at(4).dump(), R"({"description":"Add a bookmark to Inbox","name":"add_bookmark"})");
  // Compares the raw text, because the parsed value says nothing about indentation.
  EXPECT_THAT(manifest, HasSubstr("\n  \"compatibility\": {\n    \"platforms\": [\n      \"linux\"\n    ]\n  },\n"));
}

TEST_F(Bundle, ReplacesWhatIsThereThroughItsPartialName) {
  const auto bundle = dir_ / "bundle";
  testing::write_file(bundle, "an older file");
  ASSERT_TRUE(build_mcpb_bundle(server_, bundle, "https://tack.example/"));
  // Built twice on purpose: the first run replaces a plain text file, the second a finished
  // bundle.
  ASSERT_TRUE(build_mcpb_bundle(server_, bundle, "https://tack.example/"));
  EXPECT_EQ(testing::run_child({.argv = {"unzip", "-t", bundle.string()}, .timeout = 30s}).exit_code, 0);
  // After a success the partial name, the target's name with ".partial" added, must be gone.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bundle.partial"));

  // A server that cannot be read writes nothing, and the bundle there stays.
  const auto before = testing::read_file(bundle);
  // The old bundle is compared byte for byte afterwards, so a build that emptied the target before
  // reading the server would fail here.
  EXPECT_FALSE(build_mcpb_bundle(dir_ / "missing", bundle, "https://tack.example/"));
  EXPECT_EQ(testing::read_file(bundle), before);
  // A folder that cannot take it fails with the file error.
  const auto failed = build_mcpb_bundle(server_, dir_ / "no/such/folder/x.mcpb", "https://tack.example/");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<IoError>(failed.error()));
}

// Hands the scripted dialogs to the state the commands look them up in. The pointer is shared, so
// a test can change the choice or the failure between two calls and the next command sees it.
class AssistantCommands : public ::testing::Test, protected testing::CommandLibrary {
protected:
  AssistantCommands() { states_.manage<commands::FileDialogs>(dialogs_); }
  commands::CallAnswer call(const char* name) {
    return commands::call_command(dispatcher_, name, commands::Json::object());
  }

  testing::ScopedXdgEnv xdg_;
  std::shared_ptr<testing::ChosenFiles> dialogs_ = std::make_shared<testing::ChosenFiles>();
};

TEST_F(AssistantCommands, SetupNamesTheServerBesideTheProgram) {
  // The expected path comes from the running test binary, so a file named tessalytack-mcp has to
  // lie in the same folder for "installed" to be true.
  const auto server = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessalytack-mcp";
  const auto answer = call("get_mcp_setup");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value.at("server"), server.string());
  EXPECT_EQ(answer.value.at("installed"), true);
  EXPECT_EQ(answer.value.at("codex"), "codex mcp add tessaly-tack -- '" + server.string() + "'");
}

TEST_F(AssistantCommands, SaveMcpbAsksWhereAndSavesThere) {
  // Closed without a choice: null, nothing written.
  auto answer = call("save_mcpb");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  ASSERT_EQ(dialogs_->asked.size(), 1U);
  EXPECT_EQ(dialogs_->asked[0].filter_name, "Claude Desktop");
  EXPECT_EQ(dialogs_->asked[0].extension, "mcpb");
  EXPECT_EQ(dialogs_->asked[0].file_name, "tessaly-tack.mcpb");
  EXPECT_EQ(dialogs_->asked[0].start_in, commands::StartIn::downloads);

  // A place that is no local file: the dialog's error.
  dialogs_->save_failure = "the chosen entry is not a local file";
  // A dialog error arrives as an unresolved answer with a code and message, unlike closing the
  // dialog, which resolves with null.
  answer = call("save_mcpb");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value.at("code"), "internal");
  EXPECT_EQ(answer.value.at("message"), "the chosen entry is not a local file");
  // Cleared so that the saves below are answered by the choice and not by this failure.
  dialogs_->save_failure.reset();

  // Chosen, also without an extension: the name as the answer, the bundle there.
  for (const char* name : {"tessaly-tack.mcpb", "bundle"}) {
    dialogs_->choice = xdg_.root() / name;
    answer = call("save_mcpb");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    // The answer is the file name alone, not the full path. Opening the chosen path itself also
    // shows that "bundle" is written under that exact name, with no extension added.
    EXPECT_EQ(answer.value, name);
    EXPECT_EQ(testing::run_child({.argv = {"unzip", "-t", dialogs_->choice->string()}, .timeout = 30s}).exit_code, 0);
  }
}

} // namespace
} // namespace tessalytack::mcp
