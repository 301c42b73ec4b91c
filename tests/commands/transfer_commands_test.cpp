// The import and export commands through the program's dispatcher and table, as the page calls
// them: the answers, the events in the order the page gets them, and what follows an import.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/headless.hpp"
#include "commands/transfer/export_commands.hpp"
#include "commands/transfer/import_commands.hpp"
#include "commands/transfer/last_export.hpp"
#include "commands/transfer/picked_import.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "support/chosen_files.hpp"
#include "support/command_library.hpp"
#include "support/file_modes.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::ChosenFiles;

// Drives the import and export commands by name with JSON arguments and checks the JSON answers,
// the emitted events and the files left on disk. The fixture shares its state objects with the
// commands, so a test steers a command by setting dialogs_->choice beforehand and afterwards
// inspects last_ or refreshes_ directly. Picking, previewing and importing form a chain in which a
// later step uses up what an earlier one left behind, so the order of calls within a test matters.
// Events pile up in the sink until taken, which is why some tests empty it before the call they
// examine.
class TransferCommands : public ::testing::Test, protected testing::CommandLibrary {
protected:
  TransferCommands() {
    states_.manage(last_);
    // Registered under the interface type, since the commands ask for FileDialogs and not for the
    // test's own class.
    states_.manage<FileDialogs>(dialogs_);
    states_.manage(picked_);
    // Stands in for the real preview fetch: it records the ids and flag of a request, so a test
    // can count requests. The lambda holds this, so it must not be called once the fixture's
    // members are gone.
    states_.manage(std::make_shared<PreviewRefreshStarter>(
        [this](std::vector<std::int64_t> ids, int flag) { refreshes_.emplace_back(std::move(ids), flag); }));
  }

  CallAnswer call(const char* name, const Json& args) { return call_command(dispatcher_, name, args); }
  // Taking the events also empties the sink, so a second call shows just what came since the
  // first. An event without payload becomes its bare name, any other its name, a space and the
  // JSON.
  std::vector<std::string> event_texts() {
    std::vector<std::string> texts;
    for (const auto& [name, payload] : sink_.take())
      texts.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
    return texts;
  }

  // One entry per request for previews: the bookmark ids, then the flag passed with them.
  std::vector<std::pair<std::vector<std::int64_t>, int>> refreshes_;
  std::shared_ptr<LastExport> last_ = std::make_shared<LastExport>();
  std::shared_ptr<ChosenFiles> dialogs_ = std::make_shared<ChosenFiles>();
  std::shared_ptr<PickedImportFile> picked_ = std::make_shared<PickedImportFile>();
};

TEST_F(TransferCommands, ImportReportsProgressReloadsAndStartsThePreviews) {
  std::string html = "<DL><DT><H3>Read</H3><DL>";
  // 150 links go past the first progress step at 100 and end between steps, so both a regular and
  // a final progress event are due.
  for (int i = 0; i < 150; ++i)
    html += "<DT><A HREF=\"https://x.example/" + std::to_string(i) + "\" TAGS=\"t\">x</A>";
  // Sits outside the folder and is no web address: it is counted under not_web and left out of the
  // progress total, which stays 150 for 151 links.
  html += "</DL><DT><A HREF=\"javascript:x\">j</A></DL>";
  const CallAnswer got = call("import_html_bookmarks", Json{{"htmlContent", html}, {"toInbox", true}});
  ASSERT_TRUE(got.resolved) << got.value.dump();
  // Comparing the dumped text pins the order of the keys as well as their values. The tag count is
  // 1 because the 150 links share one tag.
  EXPECT_EQ(got.value.dump(), R"({"added":150,"existing":0,"in_trash":0,"not_web":1,"invalid":0,"repeated":0,)"
                              R"("skipped":[{"address":"javascript:x","reason":"not_web"}],"collections":["Read"],)"
                              R"("tags":1})");
  EXPECT_THAT(event_texts(), ElementsAre(R"(import-progress {"done":100,"total":150})",
                                         R"(import-progress {"done":150,"total":150})", "library-invalidated"));
  ASSERT_EQ(refreshes_.size(), 1u);
  EXPECT_EQ(refreshes_[0].first.size(), 150u);
  EXPECT_EQ(refreshes_[0].second, 1);

  // Again: nothing added, the page still reloads, no previews to fetch.
  const CallAnswer again = call("import_html_bookmarks", Json{{"htmlContent", html}, {"toInbox", false}});
  EXPECT_EQ(again.value["existing"], 150);
  EXPECT_THAT(event_texts(), ElementsAre(R"(import-progress {"done":100,"total":150})",
                                         R"(import-progress {"done":150,"total":150})", "library-invalidated"));
  // Still the one request from the first import, as the second added no bookmark.
  EXPECT_EQ(refreshes_.size(), 1u);

  const CallAnswer refused = call("import_html_bookmarks", Json{{"htmlContent", html}});
  // A missing argument is refused with a plain string, unlike the commands' own refusals, which
  // are objects with code and message.
  EXPECT_FALSE(refused.resolved);
  EXPECT_THAT(refused.value.get<std::string>(), ::testing::HasSubstr("missing required key toInbox"));
}

// The page has the program read the file for the preview and then imports what was read: a
// picked file never crosses to the page, a dropped file's text crosses once.
TEST_F(TransferCommands, ABookmarkFileReadForThePreviewIsImportedWithoutItsTextAgain) {
  // Six links in two nested folders: a, b and c count, the second a is repeated, the ftp one is
  // not_web and "nope" is invalid.
  const std::string html = "<DL><DT><H3>Work</H3><DL><DT><A HREF=\"https://a.example/\">a</A>"
                           "<DT><H3>Deep</H3><DL><DT><A HREF=\"https://b.example/\">b</A></DL></DL>"
                           "<DT><A HREF=\"https://c.example/\">c</A><DT><A HREF=\"https://a.example/\">again</A>"
                           "<DT><A HREF=\"ftp://x.example/\">f</A><DT><A HREF=\"nope\">n</A></DL>";
  // Skipped links are listed in the order they stand in the file, not grouped by reason.
  const std::string preview = R"({"outcome":"read","links":3,"folders":2,"not_web":1,"invalid":1,"repeated":1,)"
                              R"("skipped":[{"address":"https://a.example/","reason":"repeated"},)"
                              R"({"address":"ftp://x.example/","reason":"not_web"},)"
                              R"({"address":"nope","reason":"invalid"}]})";
  const auto import = [&](bool to_inbox) { return call("import_previewed_bookmarks", Json{{"toInbox", to_inbox}}); };
  const std::string none_read = R"({"code":"invalid_request","message":"No bookmark file is read"})";
  EXPECT_EQ(import(false).value.dump(), none_read);

  // Picked: the preview uses the pick up; the import takes what it read.
  testing::write_file(dir_ / "bookmarks.html", html);
  dialogs_->choice = dir_ / "bookmarks.html";
  ASSERT_EQ(call("pick_import_file", Json::object()).value["outcome"], "picked");
  // One byte below the file's size is too little, and the failed preview still uses up the pick.
  EXPECT_EQ(call("preview_picked_bookmarks", Json{{"cap", html.size() - 1}}).value.dump(), R"({"outcome":"too_big"})");
  // This cap would be ample for the file, so the refusal can come just from the pick being gone.
  EXPECT_EQ(call("preview_picked_bookmarks", Json{{"cap", 1'000}}).value["code"], "invalid_request");
  ASSERT_EQ(call("pick_import_file", Json::object()).value["outcome"], "picked");
  // A cap equal to the size is enough: the limit is inclusive.
  EXPECT_EQ(call("preview_picked_bookmarks", Json{{"cap", html.size()}}).value.dump(), preview);
  // The preview has used the pick, so the text can't be fetched by the other command as well.
  EXPECT_EQ(call("read_picked_import", Json{{"cap", 1'000}}).value["code"], "invalid_request");
  (void)sink_.take();
  const CallAnswer imported = import(true);
  ASSERT_TRUE(imported.resolved) << imported.value.dump();
  EXPECT_EQ(imported.value["added"], 3);
  // A nested folder is named by its path, with the parent's name and a slash in front.
  EXPECT_EQ(imported.value["collections"], Json({"Work", "Work/Deep"}));
  // Three links never reach the step at 100, so the final event is the single progress report.
  EXPECT_THAT(event_texts(), ElementsAre(R"(import-progress {"done":3,"total":3})", "library-invalidated"));
  ASSERT_EQ(refreshes_.size(), 1u);
  // Importing takes the read bookmarks away, so a second import without a new preview is refused.
  EXPECT_EQ(import(true).value.dump(), none_read);

  // Dropped: the text is read once; cancelling the preview lets it go, as a new pick does.
  EXPECT_EQ(call("preview_html_bookmarks", Json{{"htmlContent", html}}).value.dump(), preview);
  EXPECT_TRUE(call("forget_picked_import", Json::object()).resolved);
  EXPECT_EQ(import(false).value.dump(), none_read);
  EXPECT_EQ(call("preview_html_bookmarks", Json{{"htmlContent", html}}).value["links"], 3);
  // Even a dialog closed without a choice drops the earlier preview.
  dialogs_->choice = std::nullopt;
  EXPECT_EQ(call("pick_import_file", Json::object()).value["outcome"], "cancelled");
  EXPECT_EQ(import(false).value.dump(), none_read);
  // Text without any links is a valid read with zero counts, not an error.
  EXPECT_EQ(call("preview_html_bookmarks", Json{{"htmlContent", "no bookmarks"}}).value.dump(),
            R"({"outcome":"read","links":0,"folders":0,"not_web":0,"invalid":0,"repeated":0,"skipped":[]})");
  EXPECT_EQ(call("preview_html_bookmarks", Json{{"htmlContent", html}}).value["links"], 3);
  // The full preview has replaced the empty one, and its three links are in the library since the
  // picked import above.
  EXPECT_EQ(import(false).value["existing"], 3);
}

TEST_F(TransferCommands, ExportAsksForAFileWritesItAndRemembersIt) {
  ASSERT_TRUE(
      call("import_html_bookmarks",
           Json{{"htmlContent", R"(<DT><A HREF="https://a.example/">a</A><DT><A HREF="https://b.example/">b</A>)"},
                {"toInbox", false}})
          .resolved);
  (void)sink_.take();
  // The second argument marks a selection, which puts "selected-" into the suggested name.
  const auto today = export_file_name(records::ExportFormat::csv, true, std::chrono::system_clock::now());
  EXPECT_TRUE(today.starts_with("tessaly-tack-selected-") && today.ends_with(".csv")) << today;

  // Closing the dialog changes nothing.
  EXPECT_EQ(call("export_library", Json{{"format", "json"}, {"columns", nullptr}, {"ids", nullptr}}).value.dump(),
            R"({"outcome":"cancelled"})");
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].filter_name, "JSON");
  EXPECT_EQ(dialogs_->asked[0].extension, "json");
  // With null ids the whole library is meant, so a digit follows the prefix where a selection's
  // name has "selected-".
  EXPECT_TRUE(dialogs_->asked[0].file_name.starts_with("tessaly-tack-2")) << dialogs_->asked[0].file_name;
  // A cancelled export leaves the remembered path empty.
  EXPECT_FALSE(*last_->last.lock().value());

  dialogs_->choice = dir_ / "out.html";
  EXPECT_EQ(call("export_library", Json{{"format", "html"}, {"ids", nullptr}}).value.dump(),
            R"({"outcome":"saved","file_name":"out.html","count":2})");
  EXPECT_EQ(*last_->last.lock().value(), dir_ / "out.html");
  EXPECT_THAT(testing::read_file(dir_ / "out.html"), HasSubstr(R"(<DT><A HREF="https://a.example/")"));

  // A JSON export of a selection reads back as a library file.
  dialogs_->choice = dir_ / "one.json";
  // Ids narrow the export to the bookmarks named, here one of the two.
  EXPECT_EQ(call("export_library", Json{{"format", "json"}, {"ids", {1}}}).value["count"], 1);
  EXPECT_THAT(testing::read_file(dir_ / "one.json"), HasSubstr(R"("format": "tessaly-tack")"));

  const auto without_titles = call("export_library", Json{{"format", "csv"}, {"columns", nullptr}});
  EXPECT_FALSE(without_titles.resolved);
  EXPECT_EQ(without_titles.value.dump(), R"({"code":"invalid_request","message":"CSV needs column titles"})");
  // Three dialogs so far: the cancelled one, the HTML one and the JSON one. The CSV without titles
  // was refused before anyone was asked for a file.
  EXPECT_EQ(dialogs_->asked.size(), 3u);
  EXPECT_FALSE(call("export_library", Json{{"format", "pdf"}}).resolved);

  // The parent folder doesn't exist, so opening the file for writing fails after the dialog has
  // been answered.
  dialogs_->choice = dir_ / "missing" / "out.csv";
  const Json columns = {"t", "u", "d", "c", "g", "n", "f", "i", "s"};
  // The raw string needs the delimiter x because its text holds a closing parenthesis followed by
  // a quote, which would otherwise end it early.
  EXPECT_EQ(call("export_library", Json{{"format", "csv"}, {"columns", columns}}).value.dump(),
            R"({"outcome":"failed","file_name":"out.csv","folder":")" + (dir_ / "missing").string() +
                R"x(","problem":"other","detail":"No such file or directory (os error 2)"})x");
  dialogs_->choice = dir_ / "missing" / "out.json";
  EXPECT_EQ(call("export_library", Json{{"format", "json"}}).value["problem"], "other");
  // Neither failed export replaced the path of the last one that succeeded.
  EXPECT_EQ(*last_->last.lock().value(), dir_ / "one.json");
}

// An export holds the library, or a part of it: whatever the umask and wherever the person put
// it, only they may read it, also where it replaced a file others could read.
TEST_F(TransferCommands, ExportsAreTheOwnersAloneUnderTheUsualUmask) {
  ASSERT_TRUE(call("import_html_bookmarks",
                   Json{{"htmlContent", R"(<DT><A HREF="https://a.example/">a</A>)"}, {"toInbox", false}})
                  .resolved);
  // Under 022 a file created in the ordinary way gets 0644, so a result of 0600 must come from the
  // export itself.
  const testing::ScopedUmask umask(022);
  testing::write_file(dir_ / "was-open.html", "readable by all");
  // Set explicitly, so the file to be replaced is readable by others however it was written.
  std::filesystem::permissions(dir_ / "was-open.html", std::filesystem::perms(0644));
  const Json columns = {"t", "u", "d", "c", "g", "n", "f", "i", "s"};
  const struct {
    const char* file;
    Json args;
  } cases[] = {
      {"all.json", Json{{"format", "json"}, {"ids", nullptr}}},
      {"some.json", Json{{"format", "json"}, {"ids", {1}}}},
      {"all.html", Json{{"format", "html"}, {"ids", nullptr}}},
      {"was-open.html", Json{{"format", "html"}, {"ids", nullptr}}},
      {"all.csv", Json{{"format", "csv"}, {"columns", columns}}},
  };
  for (const auto& c : cases) {
    dialogs_->choice = dir_ / c.file;
    const CallAnswer answer = call("export_library", c.args);
    ASSERT_TRUE(answer.resolved) << c.file << ": " << answer.value.dump();
    EXPECT_EQ(answer.value["outcome"], "saved") << c.file;
    EXPECT_EQ(testing::mode_bits(dir_ / c.file), 0600u) << c.file;
  }
}

TEST_F(TransferCommands, APickedFileIsSniffedThenReadOnceWithinThePagesCap) {
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. Binary mode keeps them unchanged.
  const auto file = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  };
  const auto pick = [&](std::optional<std::filesystem::path> path) {
    dialogs_->choice = std::move(path);
    return call("pick_import_file", Json::object());
  };
  const auto read = [&](std::uint64_t cap) { return call("read_picked_import", Json{{"cap", cap}}); };
  const std::string no_file = R"({"code":"invalid_request","message":"No file is picked"})";

  // 100,000 bytes of UTF-8 whose 65,536th byte starts a two-byte character.
  const std::string text = std::string(65'535, 'a') + "\xC3\xA9" + std::string(100'000 - 65'537, 'b');
  const auto picked = pick(file("big.html", text));
  EXPECT_EQ(picked.value["outcome"], "picked");
  EXPECT_EQ(picked.value["name"], "big.html");
  EXPECT_EQ(picked.value["bytes"], 100'000);
  // The head stops after 65,536 bytes and so cuts the character in half; its lone first byte
  // becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(picked.value["head"].get<std::string>(), std::string(65'535, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(read(99'999).value.dump(), R"({"outcome":"too_big"})");
  // The read refused for size used up the pick too, so the file must be picked again before a
  // larger cap helps.
  EXPECT_EQ(read(100'000).value.dump(), no_file);
  pick(dir_ / "big.html");
  EXPECT_EQ(read(100'000).value["text"], text);
  EXPECT_EQ(read(100'000).value.dump(), no_file);

  // Latin-1 bytes, an empty file with cap 0, a forgotten pick, a cancelled one, a folder.
  pick(file("latin1.txt", "caf\xE9"));
  // E9 alone is not valid UTF-8 and is replaced, so the answer can still be sent as JSON.
  EXPECT_EQ(read(10).value["text"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(pick(file("empty.txt", "")).value.dump(), R"({"outcome":"picked","name":"empty.txt","bytes":0,"head":""})");
  // Zero bytes fit a cap of zero, whereas the one-byte file below does not.
  EXPECT_EQ(read(0).value.dump(), R"({"outcome":"read","text":""})");
  pick(file("one.txt", "1"));
  EXPECT_EQ(read(0).value.dump(), R"({"outcome":"too_big"})");
  pick(dir_ / "one.txt");
  EXPECT_TRUE(call("forget_picked_import", Json::object()).resolved);
  EXPECT_EQ(read(10).value.dump(), no_file);
  pick(dir_ / "one.txt");
  // Cancelling the dialog forgets the file picked just before.
  EXPECT_EQ(pick(std::nullopt).value.dump(), R"({"outcome":"cancelled"})");
  EXPECT_EQ(read(10).value.dump(), no_file);
  // A folder can be chosen here but not read as a file: the command fails and remembers nothing.
  const auto folder = pick(dir_.path());
  EXPECT_FALSE(folder.resolved);
  EXPECT_EQ(folder.value["code"], "internal");
  EXPECT_EQ(read(10).value.dump(), no_file);
  EXPECT_FALSE(call("read_picked_import", Json{{"cap", -1}}).resolved);
}

TEST_F(TransferCommands, AFileAboveTheLimitIsNeitherRememberedNorRead) {
  const auto path = dir_ / "huge.html";
  // The comma expression creates the file before resize_file needs it to exist. Resizing reaches
  // the limit without writing the content out.
  std::filesystem::resize_file((std::ofstream(path), path), kImportFileLimit);
  dialogs_->choice = path;
  // Exactly the limit is still accepted; one byte more is not.
  EXPECT_EQ(call("pick_import_file", Json::object()).value["outcome"], "picked");
  std::filesystem::resize_file(path, kImportFileLimit + 1);
  EXPECT_EQ(call("pick_import_file", Json::object()).value.dump(), R"({"outcome":"too_big","name":"huge.html"})");
  // A remembered file would answer too_big at cap 1, so invalid_request shows that the oversized
  // pick also dropped the earlier one.
  EXPECT_EQ(call("read_picked_import", Json{{"cap", 1}}).value["code"], "invalid_request");
}

} // namespace
} // namespace tessalytack::commands
