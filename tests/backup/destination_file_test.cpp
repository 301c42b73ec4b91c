// The destinations file beside the library: its bytes as written (sorted keys, nulls, the
// one-folder keys of the first folder), what reading makes of the forms it may meet, and a
// failure inside a change refusing every later change.
#include "backup/backup_folder_state.hpp"
#include "backup/destination_file.hpp"
#include "commands/headless.hpp"
#include "library_state/state_files.hpp"
#include "support/captured_diag.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessalytack::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The fields not set here, such as checked, size and problem, are the ones expected as null in the
// text below.
records::BucketEntry bucket_entry() {
  return records::BucketEntry{.id = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0",
                              .bucket = records::BucketSettings{.endpoint = "https://s3.example.com",
                                                                .region = "eu-west-1",
                                                                .bucket = "backups",
                                                                .prefix = "tack/",
                                                                .path_style = true,
                                                                .key_id = "AKID",
                                                                .plain_http_ok = false},
                              .computer = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0"};
}

TEST(DestinationFile, IsWrittenWithSortedKeysNullsAndTheFirstFoldersOneFolderKeys) {
  BackupFolderFile file;
  file.computer = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
  // The bucket comes before the folders, so the one-folder keys must be taken from the first
  // folder and not simply from the first entry.
  file.destinations.emplace_back(bucket_entry());
  // 1767225600 seconds is the start of 2026 in UTC, and the 250 milliseconds must show as .250Z.
  file.destinations.emplace_back(records::FolderEntry{
      .id = "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1",
      .folder = "/media/usb/Tack",
      .last_copy = records::Instant{values::UtcTime(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250))},
      .failed = false,
      .written = {"tessalytack.auto-20260101-000000.db"}});
  // Its last_copy is left unset and must be written as null rather than left out.
  file.destinations.emplace_back(
      records::FolderEntry{.id = "f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2", .folder = "/srv/second"});
  file.removed.push_back(records::Removed{.folder = "/old", .written = {}});
  const auto text = destination_file_text(file);
  ASSERT_TRUE(text) << text.error().message;
  // The comparison is exact: two spaces for each level, keys in order of the alphabet and no line
  // break at the end. The failed, folder, last_copy and written at the top level repeat the values
  // of /media/usb/Tack. Only the bucket entry carries a kind.
  EXPECT_EQ(*text, R"({
  "computer": "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0",
  "destinations": [
    {
      "bucket": {
        "bucket": "backups",
        "endpoint": "https://s3.example.com",
        "key_id": "AKID",
        "path_style": true,
        "plain_http_ok": false,
        "prefix": "tack/",
        "region": "eu-west-1"
      },
      "checked": null,
      "computer": "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0",
      "failed": false,
      "fingerprint": null,
      "id": "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0",
      "kind": "bucket",
      "last_copy": null,
      "problem": null,
      "public_key": null,
      "size": null,
      "written": []
    },
    {
      "failed": false,
      "folder": "/media/usb/Tack",
      "id": "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1",
      "last_copy": "2026-01-01T00:00:00.250Z",
      "written": [
        "tessalytack.auto-20260101-000000.db"
      ]
    },
    {
      "failed": false,
      "folder": "/srv/second",
      "id": "f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2",
      "last_copy": null,
      "written": []
    }
  ],
  "failed": false,
  "folder": "/media/usb/Tack",
  "last_copy": "2026-01-01T00:00:00.250Z",
  "removed": [
    {
      "folder": "/old",
      "written": []
    }
  ],
  "written": [
    "tessalytack.auto-20260101-000000.db"
  ]
})");

  // Read back, the list is the same; with no folder, no one-folder keys are written.
  testing::TempDir dir;
  ASSERT_TRUE(save_backup_folders(dir / "backup-folder.json", file));
  // Equality covers all entries with their milliseconds and empty fields, so nothing may be lost
  // on the way through the file.
  EXPECT_EQ(read_destination_file(dir / "backup-folder.json").file, file);
  const auto bare = destination_file_text(BackupFolderFile{});
  // A computer that is not set is left out altogether, unlike an empty last_copy, which is written
  // as null.
  EXPECT_EQ(*bare, "{\n  \"destinations\": [],\n  \"removed\": []\n}");
}

// One content of the file and what loading it should give: the list, whether the file changes, and
// the messages.
struct LoadCase {
  const char* name;
  const char* text;
  // The destinations' folders (buckets as "bucket"), in order.
  std::vector<std::string> folders;
  // The file is written back as a list.
  bool rewritten;
  // The exact diagnostic lines in order; an empty list means that loading must stay silent.
  std::vector<std::string> lines;
};

TEST(DestinationFile, ReadsWhatItMeets) {
  // The one-folder forms are turned into a list and written back. An entry that does not read is
  // left out with a message while its neighbours are kept, and the file stays as it was, so that
  // entry is still in it. A computer that is not text counts as none, without a message.
  const LoadCase cases[] = {
      {"one-folder form", R"({"folder": "/x"})", {"/x"}, true, {}},
      {"one-folder form without a folder", R"({"folder": null})", {}, true, {}},
      {"an entry without id",
       R"({"destinations": [{"folder": "/a"}, {"id": "1", "folder": "/b"}], "removed": []})",
       {"/b"},
       false,
       {"A backup folder entry could not be read: data did not match any variant of untagged enum Destination"}},
      {"a bucket entry without computer",
       R"({"destinations": [{"id": "1", "kind": "bucket", "bucket": {"endpoint": "https://e", "region": "",
           "bucket": "b", "prefix": "", "path_style": false, "key_id": "k", "plain_http_ok": false}}]})",
       {},
       false,
       {"A backup folder entry could not be read: data did not match any variant of untagged enum Destination"}},
      {"a numeric computer", R"({"destinations": [], "computer": 7})", {}, false, {}},
      {"a removed record without written",
       R"({"destinations": [], "removed": [{"folder": "/a", "written": []}, {"folder": "/b"}]})",
       {},
       false,
       {"A backup folder entry could not be read: missing field `written`"}},
  };
  for (const LoadCase& each : cases) {
    SCOPED_TRACE(each.name);
    testing::TempDir dir;
    testing::write_file(dir / "backup-folder.json", each.text);
    // The capture must start before the load, or the messages of the load would be missed.
    testing::CapturedDiag diag;
    const auto state = BackupFolderState::load(dir / "tessalytack.db");
    std::vector<std::string> folders;
    const BackupFolderFile file = state->snapshot();
    for (const Destination& destination : file.destinations)
      folders.push_back(std::holds_alternative<records::FolderEntry>(destination)
                            ? std::get<records::FolderEntry>(destination).folder
                            : "bucket");
    EXPECT_EQ(folders, each.folders);
    EXPECT_EQ(diag.lines(), each.lines);
    // Holds for each case, including the one whose computer is the number 7.
    EXPECT_FALSE(file.computer);
    const std::string after = testing::read_file(dir / "backup-folder.json");
    if (!each.rewritten) {
      // Byte for byte, including the entries that were left out of the list in memory.
      EXPECT_EQ(after, each.text);
      continue;
    }
    EXPECT_THAT(after, HasSubstr("\"destinations\""));
    // The null of the one-folder form must not be carried into the new file.
    EXPECT_EQ(after.find("\"folder\": null") == std::string::npos, true);
    for (const Destination& destination : file.destinations) {
      // The one-folder form has no id, so loading makes one of 32 hexadecimal digits. The
      // rewritten cases hold only folders, so std::get does not throw here.
      EXPECT_THAT(std::get<records::FolderEntry>(destination).id, MatchesRegex("[0-9a-f]{32}"));
    }
    if (each.folders.empty()) {
      // With no folder, the rewritten file is the same as that of an empty list.
      EXPECT_EQ(after, "{\n  \"destinations\": [],\n  \"removed\": []\n}");
    }
  }
}

TEST(DestinationFile, NoFileIsAnEmptyListAndNothingIsWritten) {
  testing::TempDir dir;
  testing::CapturedDiag diag;
  const auto state = BackupFolderState::load(dir / "tessalytack.db");
  EXPECT_TRUE(state->snapshot().destinations.empty());
  // Loading alone does not create the file.
  EXPECT_FALSE(fs::exists(dir / "backup-folder.json"));
  EXPECT_TRUE(diag.lines().empty());
}

TEST(DestinationFile, AnUnreadableFileIsSetAsideBeforeAnySaveCanReplaceIt) {
  // The first text is not JSON; the second is, but it is an array where an object is needed. Both
  // are treated alike.
  for (const char* text : {"not json at all", "[1, 2]"}) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    testing::write_file(dir / "backup-folder.json", text);
    testing::CapturedDiag diag;
    const auto state = BackupFolderState::load(dir / "tessalytack.db");
    EXPECT_TRUE(state->snapshot().destinations.empty());
    // The old bytes must be found whole under the new name, and the old name must be free.
    EXPECT_EQ(testing::read_file(dir / "backup-folder.json.damaged"), text);
    EXPECT_FALSE(fs::exists(dir / "backup-folder.json"));
    // An ASSERT, because the next check reads the first line.
    ASSERT_EQ(diag.lines().size(), 1u);
    EXPECT_THAT(diag.lines()[0], StartsWith("The backup folders file could not be read and was set aside as "
                                            "backup-folder.json.damaged: "));
  }
}

TEST(DestinationFile, AFailureInsideAChangeRefusesEveryLaterChange) {
  testing::TempDir dir;
  const auto state = BackupFolderState::load(dir / "tessalytack.db");
  commands::RecordingSink sink;
  // This change succeeds and is saved, so there is an entry that the later failure could harm.
  ASSERT_TRUE(
      state->update(sink, [](BackupFolderFile& file) { file.destinations.emplace_back(new_folder_entry("/a")); }));
  // The exception is not turned into an error result; it passes through update to the caller.
  EXPECT_THROW((void)state->update(sink, [](BackupFolderFile&) { throw std::runtime_error("inside"); }),
               std::runtime_error);
  // Even a change that does nothing is refused, and this time as an error result without a throw.
  const auto refused = state->update(sink, [](BackupFolderFile&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");
  EXPECT_EQ(refused.error().code, error::ErrorCode::internal);
  // Snapshots answer the empty list; the file keeps the last saved one.
  EXPECT_TRUE(state->snapshot().destinations.empty());
  EXPECT_THAT(testing::read_file(dir / "backup-folder.json"), HasSubstr("\"/a\""));
  // Only the first change sent an event; the one that threw and the one refused sent none.
  EXPECT_EQ(sink.events().size(), 1u);
}

} // namespace
} // namespace tessalytack::backup
