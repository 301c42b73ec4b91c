// Whole files in and out of the real program, driven through WebDriver: a browser's bookmarks
// file dropped on the library, previewed and imported into collections; and the library exported
// to JSON and restored into a fresh library; a shared list saved in one library and applied in
// another; an encrypted archive in a loopback bucket restored into a fresh library. The file
// dialogs answer from a folder the test owns.
#include "desktop/program_window.hpp"
#include "support/s3_stand_in.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tessalytack::testing {
namespace {

constexpr const char* kBookmarksFile = R"html(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<TITLE>Bookmarks</TITLE>
<DL><p>
  <DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
  <DL><p>
    <DT><A HREF="https://news.example.invalid/" ADD_DATE="1700000000">News &amp; views</A>
    <DT><H3>Projects</H3>
    <DL><p>
      <DT><H3>Clients</H3>
      <DL><p>
        <DT><A HREF="https://clients.example.invalid/list" ADD_DATE="1700000000123">Client list</A>
      </DL><p>
      <DT><A HREF="https://projects.example.invalid/plan">Plan</A>
    </DL><p>
    <DT><A HREF="javascript:void(0)">A bookmarklet</A>
  </DL><p>
</DL><p>)html";

// Drops a file made in the page on the library's list, as a file manager's drag does.
constexpr const char* kDropFile = R"js(
  const transfer = new DataTransfer();
  transfer.items.add(new File([arguments[0]], arguments[1], { type: "text/html" }));
  const list = document.querySelector("[data-testid=card-list]");
  for (const type of ["dragenter", "dragover", "drop"])
    list.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
)js";

constexpr const char* kTextIs = R"js(
  const element = document.querySelector(arguments[0]);
  return element !== null && element.innerText.trim() === arguments[1];
)js";

// A new library is given its starter collections once, by the page at start; later steps wait
// for that so that they do not race it.
void wait_for_starter(ProgramWindow& program) {
  for (int i = 0; i < 200 && program.invoke("get_collections").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(program.invoke("get_collections").empty()) << "the starter library was not made";
  program.page().find("[data-testid=card-list]");
}

void open_more_entry(WebDriverSession& page, const std::string& entry) {
  page.click(page.find("[data-testid=more-button]"));
  page.click(page.find_by_role("menuitem", entry));
}

std::optional<std::int64_t> collection_id(ProgramWindow& program, const std::string& name) {
  for (const json& collection : program.invoke("get_collections"))
    if (collection.at("name") == name)
      return collection.at("id").get<std::int64_t>();
  return std::nullopt;
}

TEST(TransferWindow, DroppedBookmarksFileIsPreviewedThenImportedIntoCollections) {
  ProgramWindow program;
  wait_for_starter(program);
  WebDriverSession& page = program.page();
  page.execute(kDropFile, json::array({kBookmarksFile, "bookmarks.html"}));
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=import-counts]", "3 links in 2 folders"})));
  page.click(page.find("[data-testid=import-run]"));
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=import-headline]", "3 links added to the library"})));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=import-report]", "1 address skipped"})));
  page.click(page.find_by_role("button", "Done", "[data-testid=import-dialog]"));
  page.find_by_role("treeitem", "Projects");

  const auto projects = collection_id(program, "Projects");
  const auto clients = collection_id(program, "Clients");
  ASSERT_TRUE(projects && clients);
  for (const json& collection : program.invoke("get_collections")) {
    if (collection.at("name") == "Clients") {
      EXPECT_EQ(collection.at("parent_id"), *projects);
    }
  }
  const json found = program.invoke("get_bookmarks", {{"query", {{"search", "Client list"}}}}).at("items");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("collection_id"), *clients);
  EXPECT_EQ(found[0].at("created_at"), "2023-11-14T22:13:20.123Z");
}

TEST(TransferWindow, LibraryExportedToJsonIsRestoredIntoAFreshLibrary) {
  const TempDir answers;
  const ProgramStart start{.env = {{"TESSALYTACK_AUTOMATION_FILES", answers.path().string()}}};
  std::filesystem::path exported;
  {
    ProgramWindow first(start);
    wait_for_starter(first);
    const std::int64_t kept =
        first.invoke("create_collection", {{"name", "Kept for later"}, {"parent", nullptr}}).at("id");
    first.invoke("add_bookmark", {{"url", "https://kept.example.invalid/page"},
                                  {"title", "A page worth keeping"},
                                  {"collectionId", kept},
                                  {"tags", json::array({"keep"})}});
    open_more_entry(first.page(), "Export as JSON");
    EXPECT_TRUE(first.page().wait_until(kTextHas, json::array({"[data-testid=notice]", "saved to tessaly-tack-"})));
    for (const auto& entry : std::filesystem::directory_iterator(answers.path()))
      if (entry.path().extension() == ".json")
        exported = entry.path();
    ASSERT_FALSE(exported.empty()) << "no export in the answers folder";
  }

  ASSERT_TRUE(std::filesystem::exists(exported)) << exported;
  write_file(answers.path() / "open", exported.string());
  ProgramWindow fresh(start);
  wait_for_starter(fresh);
  WebDriverSession& page = fresh.page();
  open_more_entry(page, "Import a file…");
  page.click(page.find_by_role("button", "Choose a file…", "[data-testid=import-dialog]"));
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=restore-preview]') !== null;"))
      << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? document.body.innerText;").dump();
  page.click(page.find("[data-testid=restore-dialog] [data-mode=replace]"));
  page.click(page.find("[data-testid=restore-run]"));
  page.click(page.find("[data-testid=restore-confirm-run]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=restore-headline]", "bookmarks restored"})));
  page.click(page.find_by_role("button", "Done", "[data-testid=restore-dialog]"));
  page.find_by_role("treeitem", "Kept for later");

  const json found = fresh.invoke("get_bookmarks", {{"query", {{"search", "worth keeping"}}}}).at("items");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("collection_id"), collection_id(fresh, "Kept for later"));
  EXPECT_EQ(found[0].at("tags"), json::array({"keep"}));
}

// Two bookmarks gathered from a collection into a shared list and saved as a file; the file handed
// to a second program in a fresh library, as a file manager's "open with" does, previewed there,
// applied, and found in a new collection named after the list.
TEST(TransferWindow, SharedListSavedInOneLibraryIsPreviewedAndAppliedInAnother) {
  const TempDir answers;
  const ProgramStart start{.env = {{"TESSALYTACK_AUTOMATION_FILES", answers.path().string()}}};
  const std::filesystem::path saved = answers.path() / "picks.tvin";
  {
    ProgramWindow first(start);
    wait_for_starter(first);
    const std::int64_t picks = first.invoke("create_collection", {{"name", "Picks"}, {"parent", nullptr}}).at("id");
    for (const auto& [url, title] : {std::pair{"https://rails.example.invalid/sleepers", "Sleeper cars"},
                                     std::pair{"https://rails.example.invalid/passes", "Rail passes"}})
      first.invoke("add_bookmark", {{"url", url}, {"title", title}, {"collectionId", picks}, {"tags", json::array()}});
    WebDriverSession& page = first.page();
    page.click(page.find_by_role("treeitem", "Picks"));
    EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=section-title]", "Picks"})));
    EXPECT_TRUE(page.wait_until("return document.querySelectorAll('[data-card]').length === 2;"));
    open_more_entry(page, "Add this view to the shared list");
    page.click(page.find("[data-testid=bundle-chip]"));
    EXPECT_EQ(page.execute("return document.querySelector('[data-testid=bundle-title]').value;"), "Picks");
    page.click(page.find("[data-testid=bundle-save]"));
    EXPECT_TRUE(page.wait_until(kTextHas,
                                json::array({"[data-testid=bundle-outcome]", "List with 2 items saved to picks.tvin"})))
        << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? '';").dump();
  }
  ASSERT_TRUE(std::filesystem::exists(saved)) << "no list in the answers folder";

  ProgramStart opening = start;
  opening.args.push_back(saved.string());
  ProgramWindow fresh(opening);
  wait_for_starter(fresh);
  WebDriverSession& page = fresh.page();
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=list-counts]", "New: 2"})))
      << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? document.body.innerText;").dump();
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=list-title]", "Picks"})));
  page.click(page.find("[data-testid=list-import]"));
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=list-headline]", "2 links added"})));
  page.click(page.find("[data-testid=list-show-collection]"));
  EXPECT_TRUE(page.wait_until(kTextIs, json::array({"[data-testid=section-title]", "Picks"})));
  EXPECT_TRUE(page.wait_until("return document.querySelectorAll('[data-card]').length === 2;"));

  const auto collection = collection_id(fresh, "Picks");
  ASSERT_TRUE(collection);
  for (const char* title : {"Sleeper cars", "Rail passes"}) {
    const json found = fresh.invoke("get_bookmarks", {{"query", {{"search", title}}}}).at("items");
    ASSERT_EQ(found.size(), 1u) << title << ": " << found.dump();
    EXPECT_EQ(found[0].at("collection_id"), *collection);
  }
}

constexpr const char* kBucketKeyId = "AKIAWINDOWTEST";
constexpr const char* kBucketSecret = "window-test-secret";
constexpr const char* kPassphrase = "a long passphrase";
constexpr std::chrono::seconds kBucketWait{90};

// The page keeps which settings groups are open, so the group may be open already.
void open_backups(WebDriverSession& page) {
  page.click(page.find("[data-testid=row-settings]"));
  page.find("[data-testid=settings-group-backups] > button");
  page.execute(R"js(
    const group = document.querySelector("[data-testid=settings-group-backups] > button");
    if (group.getAttribute("aria-expanded") !== "true") group.click();
  )js");
  page.find("[data-testid=settings-destinations]");
}

// Types the loopback bucket into the open bucket fields, plain http agreed to.
void type_bucket(WebDriverSession& page, const S3StandIn& bucket) {
  page.type(page.find("[data-testid=bucket-endpoint]"), bucket.endpoint());
  page.click(page.find("[data-testid=bucket-http-ok]"));
  page.type(page.find("[data-testid=bucket-name]"), "tack");
  page.type(page.find("[data-testid=bucket-key-id]"), kBucketKeyId);
  page.type(page.find("[data-testid=bucket-secret]"), kBucketSecret);
}

// Adds the bucket through the settings' form: tested, then encrypted with the passphrase (typed
// twice for a new key, once when the bucket already holds one).
void add_bucket(WebDriverSession& page, const S3StandIn& bucket, bool key_in_bucket) {
  page.click(page.find("[data-testid=destination-add-bucket]"));
  type_bucket(page, bucket);
  page.click(page.find("[data-testid=bucket-test]"));
  EXPECT_TRUE(
      page.wait_until(kTextHas, json::array({"[data-testid=bucket-test-state]", "The connection works."}), kBucketWait))
      << page.execute("return document.querySelector('[data-testid=bucket-dialog]')?.innerText ?? '';").dump();
  page.type(page.find("[data-testid=bucket-passphrase]"), kPassphrase);
  if (key_in_bucket)
    EXPECT_EQ(page.execute("return document.querySelector('[data-testid=bucket-passphrase-again]') === null;"), true);
  else
    page.type(page.find("[data-testid=bucket-passphrase-again]"), kPassphrase);
  page.click(page.find("[data-testid=bucket-save]"));
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=bucket-dialog]') === null;", json::array(),
                              kBucketWait))
      << page.execute("return document.querySelector('[data-testid=bucket-dialog]')?.innerText ?? '';").dump();
}

constexpr const char* kBucketState = "[data-kind=bucket] [data-testid=destination-state]";

// The archives written to the stand-in so far: uploads that are neither key files nor the
// connection test's object.
std::size_t archive_uploads(const S3StandIn& bucket) {
  std::size_t count = 0;
  for (const json& request : bucket.log()) {
    const std::string path = request.value("path", "");
    if (request.value("method", "") == "PUT" && request.value("status", 0) == 200 &&
        path.find("/keys/") == std::string::npos && path.find(".tessalytack-test-") == std::string::npos)
      ++count;
  }
  return count;
}

// A library backed up to an encrypted bucket on loopback; the archive found from a fresh library
// that knows no bucket, opened with its passphrase, and the bookmarks back; then that bucket,
// added there too, unreachable once the storage is gone.
TEST(TransferWindow, EncryptedArchiveInABucketIsRestoredIntoAFreshLibrary) {
  auto started = S3StandIn::start(StandInOptions{.keys = {{kBucketKeyId, kBucketSecret}}, .buckets = {"tack"}});
  if (!started)
    GTEST_SKIP() << started.error();
  std::unique_ptr<S3StandIn> bucket = std::move(*started);
  {
    ProgramWindow first;
    wait_for_starter(first);
    first.invoke("add_bookmark", {{"url", "https://archived.example.invalid/page"},
                                  {"title", "Kept in the bucket"},
                                  {"collectionId", nullptr},
                                  {"tags", json::array({"archived"})}});
    WebDriverSession& page = first.page();
    open_backups(page);
    add_bucket(page, *bucket, false);
    // The bucket's first archive, then the one the backup sends; the window closes only once
    // that one is in, so that no upload outlives this program into the next.
    EXPECT_TRUE(page.wait_until(kTextHas, json::array({kBucketState, "Last copy: Today at"}), kBucketWait));
    // A library that changed since that archive makes a new one.
    first.invoke("add_bookmark", {{"url", "https://archived.example.invalid/later"},
                                  {"title", "Added after the first archive"},
                                  {"collectionId", nullptr},
                                  {"tags", json::array()}});
    const std::size_t before = archive_uploads(*bucket);
    page.click(page.find("[data-testid=settings-back-up-now]"));
    for (int i = 0; i < 900 && archive_uploads(*bucket) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(archive_uploads(*bucket), before) << "the backup sent no archive to the bucket";
    EXPECT_TRUE(page.wait_until(kTextHas, json::array({kBucketState, "Last copy: Today at"})))
        << page.execute("return document.querySelector('[data-testid=settings-destinations]').innerText;").dump();
    EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-kind=bucket]", "Encrypted"})));
  }

  ProgramWindow fresh;
  wait_for_starter(fresh);
  WebDriverSession& page = fresh.page();
  open_backups(page);
  page.click(page.find("[data-testid=settings-restore]"));
  // The list of copies arrives after the dialog is drawn and pushes its buttons down: a click
  // aimed before it arrived lands where the button no longer is.
  EXPECT_TRUE(page.wait_until("return document.querySelector('[data-testid=backup-list] [data-backup]') !== null"
                              " || document.querySelector('[data-testid=backup-dialog]').innerText"
                              ".includes('There are no copies in the backups folder yet.');"));
  page.click(page.find("[data-testid=archive-open]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=archive-choose]", "No bucket is saved"})))
      << page.execute("return document.querySelector('[role=dialog]')?.innerText ?? document.body.innerText;").dump();
  type_bucket(page, *bucket);
  page.click(page.find("[data-testid=archive-find]"));
  page.click(page.find("[data-archive]", kBucketWait));
  page.type(page.find("[data-testid=archive-passphrase]"), kPassphrase);
  page.click(page.find("[data-testid=archive-confirm-run]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=archive-summary]", "Restored the archive from"}),
                              kBucketWait))
      << page.execute("return document.querySelector('[data-testid=backup-dialog]')?.innerText ?? '';").dump();
  page.click(page.find_by_role("button", "Done", "[data-testid=backup-dialog]"));
  page.click(page.find("[data-testid=row-all]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({"[data-testid=card-list]", "Kept in the bucket"}), kBucketWait));
  const json found = fresh.invoke("get_bookmarks", {{"query", {{"search", "Kept in the bucket"}}}}).at("items");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0].at("tags"), json::array({"archived"}));
  // The newest archive is the one the backup sent.
  EXPECT_EQ(
      fresh.invoke("get_bookmarks", {{"query", {{"search", "Added after the first archive"}}}}).at("items").size(), 1u);

  // The same bucket added here holds the key already; once the storage is gone, a backup finds it
  // unreachable.
  open_backups(page);
  add_bucket(page, *bucket, true);
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({kBucketState, "Last copy: Today at"}), kBucketWait));
  bucket.reset();
  page.click(page.find("[data-testid=settings-back-up-now]"));
  EXPECT_TRUE(page.wait_until(kTextHas, json::array({kBucketState, "Unreachable: no connection"}), kBucketWait))
      << page.execute("return document.querySelector('[data-testid=settings-destinations]').innerText;").dump();
}

} // namespace
} // namespace tessalytack::testing
