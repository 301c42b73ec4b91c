/*
 * Checks the JSON files that sync keeps beside the database: their exact text, what a damaged,
 * foreign or unreadable one loads as, and what is left on disk afterwards. Most tests put a file
 * by hand into a temporary directory, then call start() or a file function directly, and compare
 * both the state in memory and the files. The file has to be in place before that call, which
 * loads it. Settings, key and identity content that doesn't read moves to a .damaged name, while a
 * path that can't be read at all stays as it is. The last tests cover lock ranks and the
 * computer's name.
 */
#include "archive/library_archive.hpp"
#include "base/files.hpp"
#include "sync/crypto/device_key.hpp"
#include "sync/protocol/base64.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/key_file.hpp"
#include "sync_service/ranked_mutex.hpp"
#include "sync_service/state_file.hpp"
#include "sync_service/state_records.hpp"
#include "sync_service/sync_state.hpp"

#include "support/captured_diag.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tessalytack::sync_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The laptop's id sorts before the phone's. The expected texts and lists below rely on that order,
// so a change to either id must keep it.
const Uuid kLaptop = *Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001");
const Uuid kPhone = *Uuid::parse("0a1b2c3d-0000-4000-8000-000000000002");

// The result is dereferenced unchecked, so the text has to be a valid instant.
records::Instant at(std::string_view text) {
  return *records::Codec<records::Instant>::read_instant(std::string(text));
}

// ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
// caller still runs on.
void put(const fs::path& path, std::string_view text) { ASSERT_TRUE(files::replace(path, text)); }
// Any failed read gives "<missing>", so a comparison fails with a visible text and no empty result
// is dereferenced.
std::string text_of(const fs::path& path) {
  auto read = files::read(path);
  return read ? *read : std::string("<missing>");
}
// symlink_status doesn't follow links, so even a link that points nowhere counts as present.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class SyncFiles : public ::testing::Test {
protected:
  fs::path path(std::string_view name) const { return dir_ / name; }
  std::shared_ptr<SyncState> start() { return init_sync(dir_ / "tessalytack.db", clock_, "1.2.3"); }
  // The tail is ordered oldest first, so its front is the log's first line only while the log
  // holds ten lines or fewer.
  std::string first_log_line(SyncState& state) {
    const auto lines = state.log->tail(10);
    return lines.empty() ? std::string() : lines.front();
  }

  testing::TempDir dir_;
  // Stands at 09:30:05 UTC on 1 May 2024, which is where the stamp in the expected start lines
  // comes from.
  testing::FakeClock clock_{UtcClockTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min + 5s)};
};

// ---- The five files as written ----

TEST_F(SyncFiles, WritesEachFileInItsExactLayout) {
  // The layout is compared byte for byte: two-space indent, fixed member order and no line feed
  // after the last brace. An instant with milliseconds keeps exactly three decimals.
  EXPECT_EQ(state_file_text(SyncSettings{true, at("2024-05-01T09:30:05.123Z"), false}),
            "{\n  \"enabled\": true,\n  \"last_sync_at\": \"2024-05-01T09:30:05.123Z\",\n  \"rejoining\": false\n}");
  // An absent instant is written as null; the member is not left out.
  EXPECT_EQ(state_file_text(SyncSettings{}),
            "{\n  \"enabled\": false,\n  \"last_sync_at\": null,\n  \"rejoining\": false\n}");

  Notices notices;
  // The first notice has no name for its sender and a whole second, so by_name is null and the
  // instant has no decimals. The second is one microsecond past the second and gets six decimals.
  notices.list.push_back(
      DeviceAdded{"device-added-" + kPhone.text(), kPhone, "Phone", std::nullopt, at("2024-05-01T09:30:05Z")});
  notices.list.push_back(StartedOver{"started-over-3", kLaptop, "Laptop", at("2024-05-01T09:30:05.000001Z")});
  notices.known = std::vector{kLaptop};
  notices.started_over_epoch = 3;
  EXPECT_EQ(state_file_text(notices), fmt::format(R"({{
  "list": [
    {{
      "kind": "device_added",
      "id": "device-added-{0}",
      "device": "{0}",
      "name": "Phone",
      "by_name": null,
      "at": "2024-05-01T09:30:05Z"
    }},
    {{
      "kind": "started_over",
      "id": "started-over-3",
      "by": "{1}",
      "by_name": "Laptop",
      "at": "2024-05-01T09:30:05.000001Z"
    }}
  ],
  "known": [
    "{1}"
  ],
  "started_over_epoch": 3
}})",
                                                  kPhone.text(), kLaptop.text()));
  // A list with nothing in it is [], while a known set that was never recorded is null. The two
  // mean different things and must not be merged.
  EXPECT_EQ(state_file_text(Notices{}), "{\n  \"list\": [],\n  \"known\": null,\n  \"started_over_epoch\": null\n}");

  Peers peers;
  // The phone goes in first, yet the laptop is expected first in the text: devices are written in
  // order of id, not of insertion. Nanoseconds give nine decimals.
  peers.devices[kPhone] = PeerFacts{"android", std::nullopt, at("2024-05-01T09:30:05.123456789Z")};
  peers.devices[kLaptop] = PeerFacts{};
  EXPECT_EQ(state_file_text(peers), fmt::format(R"({{
  "devices": {{
    "{0}": {{
      "platform": null,
      "app": null,
      "last_sync_at": null
    }},
    "{1}": {{
      "platform": "android",
      "app": null,
      "last_sync_at": "2024-05-01T09:30:05.123456789Z"
    }}
  }}
}})",
                                                kLaptop.text(), kPhone.text()));
  EXPECT_EQ(state_file_text(Peers{}), "{\n  \"devices\": {}\n}");

  // A fixed seed gives the same key document on each run, so the expected text can be built from
  // it.
  sync::crypto::Key32 seed{};
  seed.fill(7);
  const auto document = sync::crypto::device_key_document(sync::crypto::SigningKey::from_seed(seed));
  EXPECT_EQ(device_identity_text(DeviceIdentity{document, "desk", kLaptop}),
            fmt::format("{{\n  \"v\": 1,\n  \"device\": \"{}\",\n  \"key\": \"{}\",\n  \"name\": \"desk\"\n}}",
                        kLaptop.text(), sync::base64_text(document)));

  // The epoch is written as a bare number and the key as base64 text, in the order v, account,
  // epoch, key.
  sync::LibraryKey key{};
  key.fill(0xAB);
  EXPECT_EQ(key_file_text("account-1", sync::EpochKey{key, 4}),
            fmt::format("{{\n  \"v\": 1,\n  \"account\": \"account-1\",\n  \"epoch\": 4,\n  \"key\": \"{}\"\n}}",
                        sync::base64_text(key)));
}

// ---- sync.json and the start line ----

TEST_F(SyncFiles, SettingsThatDoNotReadStartSyncOff) {
  // Whether the file should have moved to sync.json.damaged, in which case sync.json itself is
  // gone.
  struct Case {
    std::string_view text;
    bool set_aside;
  };
  // An empty array is valid JSON with no members, so it reads as the defaults and stays in place.
  // The others fail to read: an object left open, a member given twice, no text at all, and text
  // after the end.
  const Case cases[] = {{"[]", false},
                        {"{", true},
                        {"{\"enabled\": true, \"enabled\": true}", true},
                        {"", true},
                        {"{\"enabled\": true} x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears what the previous case set aside, or its file would answer for this one.
    fs::remove(path("sync.json.damaged"));
    put(path("sync.json"), c.text);
    const auto state = start();
    EXPECT_FALSE(state->settings().enabled);
    EXPECT_EQ(first_log_line(*state), "2024-05-01T09:30:05Z app 1.2.3 on linux started, sync off");
    // A file that does not read is kept aside for a look, never read as the defaults again.
    EXPECT_EQ(present(path("sync.json.damaged")), c.set_aside);
    EXPECT_EQ(present(path("sync.json")), !c.set_aside);
    // Without this, the next case would find this case's start line at the front of the tail and
    // check the wrong one.
    fs::remove(path("sync.log"));
  }
}

TEST_F(SyncFiles, SettingsThatCannotBeReadAreLeftAlone) {
  // A directory in the file's place makes the read itself fail. That says nothing about the
  // content, so sync starts off and nothing is renamed, unlike in the test above.
  fs::create_directory(path("sync.json"));
  const auto state = start();
  EXPECT_FALSE(state->settings().enabled);
  EXPECT_EQ(first_log_line(*state), "2024-05-01T09:30:05Z app 1.2.3 on linux started, sync off");
  EXPECT_TRUE(fs::is_directory(path("sync.json")));
  EXPECT_FALSE(present(path("sync.json.damaged")));
}

TEST_F(SyncFiles, EnabledSettingsStartSyncOnAndAreWrittenBack) {
  // Unknown members are skipped and missing ones take their defaults, here no last sync and not
  // rejoining.
  put(path("sync.json"), R"({"other": 1, "enabled": true})");
  const auto state = start();
  EXPECT_EQ(state->settings(), (SyncSettings{true, std::nullopt, false}));
  EXPECT_EQ(first_log_line(*state), "2024-05-01T09:30:05Z app 1.2.3 on linux started, sync on");
  // The array form reads too.
  put(path("sync.json"), R"([false, "2024-05-01T09:30:05Z", true])");
  // Array values go by position: enabled, last_sync_at, rejoining. Reordering the record's members
  // would change what such a file means.
  const auto again = start();
  EXPECT_EQ(again->settings(), (SyncSettings{false, at("2024-05-01T09:30:05Z"), true}));
  // Saving turns the array form into the usual object form, and the temporary file used for the
  // write must be gone afterwards.
  ASSERT_TRUE(again->save_sync_settings());
  EXPECT_EQ(text_of(path("sync.json")),
            "{\n  \"enabled\": false,\n  \"last_sync_at\": \"2024-05-01T09:30:05Z\",\n  \"rejoining\": true\n}");
  EXPECT_FALSE(present(path("sync.json.tmp")));
}

TEST_F(SyncFiles, AFailedSettingsWriteKeepsTheRecordInMemory) {
  const auto state = start();
  // Takes the name of the temporary file that the write goes through, so the write can't succeed.
  fs::create_directory(path("sync.json.tmp"));
  // A file inside keeps the directory from being cleared away by a plain remove.
  put(path("sync.json.tmp") / "keep", "x");
  // The settings in memory may change only once the file is written. Were they changed first, sync
  // would be on now and off again after a restart.
  EXPECT_FALSE(state->write_sync_settings(SyncSettings{true, std::nullopt, false}));
  EXPECT_FALSE(state->settings().enabled);
  EXPECT_FALSE(present(path("sync.json")));
}

// ---- sync-notices.json ----

TEST_F(SyncFiles, NoticesWithAnUnknownKindReadAsNone) {
  // The known list and the epoch are both valid here. They are still expected to be absent,
  // because one notice of an unknown kind drops the whole file and not just that notice.
  put(path("sync-notices.json"),
      fmt::format(R"({{"list": [{{"kind": "device_removed", "id": "x", "at": "2024-05-01T09:30:05Z"}}],
                                                 "known": ["{}"], "started_over_epoch": 2}})",
                  kPhone.text()));
  const auto state = start();
  state->with_live([](LiveSyncState& live) {
    EXPECT_TRUE(live.notices.list.empty());
    EXPECT_FALSE(live.notices.known);
    EXPECT_FALSE(live.notices.started_over_epoch);
  });
}

TEST_F(SyncFiles, NoticesKeepTheNewestTwentyOnceEach) {
  // The known list is out of order and names the phone twice. It loads sorted and without the
  // repeat, as laptop then phone. The missing started_over_epoch reads as none.
  put(path("sync-notices.json"),
      fmt::format(
          R"({{"list": [{{"kind": "started_over", "id": "started-over-1", "by": "{0}", "at": "2024-05-01T09:30:05Z"}}],
                      "known": ["{1}", "{0}", "{1}"]}})",
          kLaptop.text(), kPhone.text()));
  const auto state = start();
  state->with_live([&](LiveSyncState& live) {
    ASSERT_EQ(live.notices.list.size(), 1U);
    EXPECT_EQ(live.notices.known, (std::vector{kLaptop, kPhone}));
    EXPECT_FALSE(live.notices.started_over_epoch);
    // Twenty more on top of the one loaded make 21. The newest goes to the front, so
    // started-over-21 leads, started-over-2 is last and started-over-1 has dropped off the end.
    for (int i = 2; i <= 21; ++i)
      add_sync_notice(live.notices, StartedOver{fmt::format("started-over-{}", i), kLaptop, std::nullopt,
                                                at("2024-05-01T09:30:05Z")});
    ASSERT_EQ(live.notices.list.size(), kMostNotices);
    EXPECT_EQ(notice_id(live.notices.list.front()), "started-over-21");
    EXPECT_EQ(notice_id(live.notices.list.back()), "started-over-2");
    // The same id again moves to the front with its new content.
    add_sync_notice(live.notices, StartedOver{"started-over-5", kPhone, "Phone", at("2024-05-01T09:30:05Z")});
    // The count stays the same because the older notice with this id is taken out, so no other
    // notice is pushed off.
    EXPECT_EQ(live.notices.list.size(), kMostNotices);
    EXPECT_EQ(std::get<StartedOver>(live.notices.list.front()).by, kPhone);
  });
}

// ---- sync-devices.json ----

TEST_F(SyncFiles, DeviceIdsInAnyFormLoadAndAreWrittenLowerCase) {
  // The same kind of id in upper case, without hyphens, in braces and as a URN. The last entry's
  // time has an offset: 11:30:05 at +02:00 is written back as 09:30:05Z. The blanks around the
  // document are allowed and the extra member is not kept.
  put(path("sync-devices.json"), R"( {"devices": {
      "0A1B2C3D-0000-4000-8000-000000000001": {"platform": "linux", "extra": 1},
      "0a1b2c3d000040008000000000000002": {"app": "2.0", "platform": null},
      "{0a1b2c3d-0000-4000-8000-000000000003}": {},
      "urn:uuid:0a1b2c3d-0000-4000-8000-000000000004": {"last_sync_at": "2024-05-01T11:30:05+02:00"}}} )");
  const auto state = start();
  ASSERT_TRUE(state->save_device_facts());
  EXPECT_EQ(text_of(path("sync-devices.json")), R"({
  "devices": {
    "0a1b2c3d-0000-4000-8000-000000000001": {
      "platform": "linux",
      "app": null,
      "last_sync_at": null
    },
    "0a1b2c3d-0000-4000-8000-000000000002": {
      "platform": null,
      "app": "2.0",
      "last_sync_at": null
    },
    "0a1b2c3d-0000-4000-8000-000000000003": {
      "platform": null,
      "app": null,
      "last_sync_at": null
    },
    "0a1b2c3d-0000-4000-8000-000000000004": {
      "platform": null,
      "app": null,
      "last_sync_at": "2024-05-01T09:30:05Z"
    }
  }
})");
}

TEST_F(SyncFiles, DeviceFactsThatDoNotReadLoadAsNone) {
  // A member name that is no device id, a comma after the last member, and a repeated member at
  // the outer and at the inner level. The first two hold a good device as well, which must not
  // load: the file counts as a whole or not at all.
  const std::string_view bad[] = {
      R"({"devices": {"0a1b2c3d-0000-4000-8000-000000000001": {}, "laptop": {}}})",
      R"({"devices": {"0a1b2c3d-0000-4000-8000-000000000001": {}},})",
      R"({"devices": {}, "devices": {}})",
      R"({"devices": {"0a1b2c3d-0000-4000-8000-000000000001": {"app": "1", "app": "2"}}})",
  };
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    put(path("sync-devices.json"), text);
    const auto state = start();
    EXPECT_TRUE(state->with_live([](LiveSyncState& live) { return live.device_facts.empty(); }));
  }
}

TEST_F(SyncFiles, PeerTextIsClippedToItsPrintableStart) {
  const auto state = start();
  // Control characters are dropped where they stand, and the printable text after them is kept:
  // the escape and the line feed go, "[2J" stays. The app text of 40 characters is cut to 32.
  state->note_peer_hello(kPhone, "linux\x1b[2J\n", std::string(40, 'v'));
  state->with_live([&](LiveSyncState& live) {
    EXPECT_EQ(live.device_facts[kPhone].platform, "linux[2J");
    EXPECT_EQ(live.device_facts[kPhone].app, std::string(32, 'v'));
  });
}

// ---- sync-key.json ----

std::string key_text(std::string_view account_member, std::string_view epoch, std::string_view key,
                     std::string_view v = "\"v\": 1, ") {
  // The account and v arguments are whole members with their comma and blank, so an empty text
  // leaves the member out. The epoch is passed as text so that a number too big for its type can
  // be written.
  return fmt::format(R"({{{}{}"epoch": {}, "key": "{}"}})", v, account_member, epoch, key);
}

TEST_F(SyncFiles, KeyFilesThatDoNotReadAreSetAside) {
  sync::LibraryKey key{};
  key.fill(0x11);
  const std::string good = sync::base64_text(key);
  // One byte short of the 32 a key has, and below it one byte too many. Both are valid base64, so
  // only the length can give them away.
  const std::string short_key = sync::base64_text(std::vector<std::uint8_t>(31, 0x11));
  const std::string long_key = sync::base64_text(std::vector<std::uint8_t>(33, 0x11));
  struct Case {
    std::string name;
    std::string text;
  };
  // Base64 of 32 bytes ends in a single padding sign, so cutting one character removes just that.
  // The epoch 4294967296 is one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"no v", key_text("\"account\": \"a\", ", "1", good, "")},
      {"no padding", key_text("\"account\": \"a\", ", "1", good.substr(0, good.size() - 1))},
      {"31 bytes", key_text("\"account\": \"a\", ", "1", short_key)},
      {"33 bytes", key_text("\"account\": \"a\", ", "1", long_key)},
      {"epoch 2^32", key_text("\"account\": \"a\", ", "4294967296", good)},
      {"epoch twice", R"({"v": 1, "epoch": 1, "epoch": 2, "key": ")" + good + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path("sync-key.json"), c.text);
    // Made anew for each case, so the lines compared below are this case's alone.
    testing::CapturedDiag diag;
    const auto read = read_key_file(path("sync-key.json"), "a");
    // A damaged file is no error to the caller: the read succeeds, with no key and set_aside true.
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->key);
    EXPECT_TRUE(read->set_aside);
    EXPECT_FALSE(present(path("sync-key.json")));
    // The text set aside is the file's own, unchanged, and replaces what the case before left
    // under that name.
    EXPECT_EQ(text_of(path("sync-key.json.damaged")), c.text);
    EXPECT_EQ(diag.lines(), std::vector<std::string>{
                                "Sync's library key file doesn't read; it is set aside and the key asked for again"});
  }
}

TEST_F(SyncFiles, KeyFilesAreClaimedByTheirAccountAndLeftToOthers) {
  sync::LibraryKey key{};
  key.fill(0x22);
  const std::string good = sync::base64_text(key);
  // Any version reads.
  put(path("sync-key.json"), key_text("\"account\": \"a\", ", "9", good, "\"v\": 2, "));
  // The number in v isn't compared with anything, though a file without v counts as damaged in the
  // test above.
  auto read = read_key_file(path("sync-key.json"), "a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key, (sync::EpochKey{key, 9}));

  // A file of nobody's is claimed: written again with the account, other members gone.
  put(path("sync-key.json"), key_text("\"account\": null, \"more\": 1, ", "9", good, "\"v\": 3, "));
  read = read_key_file(path("sync-key.json"), "a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key, (sync::EpochKey{key, 9}));
  EXPECT_EQ(text_of(path("sync-key.json")), key_file_text("a", sync::EpochKey{key, 9}));

  // Another account's file gives no key and stays as it is, through a read and a removal.
  const std::string theirs = key_text("\"account\": \"b\", ", "9", good);
  put(path("sync-key.json"), theirs);
  read = read_key_file(path("sync-key.json"), "a");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->key);
  // No key and set_aside false is how a caller tells another account's file from a damaged one.
  EXPECT_FALSE(read->set_aside);
  // Leaving another account's file alone counts as success.
  ASSERT_TRUE(remove_key_file(path("sync-key.json"), "a"));
  EXPECT_EQ(text_of(path("sync-key.json")), theirs);

  // The account's own file is put aside, never deleted: it may be the only copy of the key.
  ASSERT_TRUE(write_key_file(path("sync-key.json"), "a", sync::EpochKey{key, 9}));
  ASSERT_TRUE(remove_key_file(path("sync-key.json"), "a"));
  EXPECT_FALSE(present(path("sync-key.json")));
  EXPECT_EQ(text_of(path("sync-key.json.removed")), key_file_text("a", sync::EpochKey{key, 9}));
}

// ---- sync-device.json ----

TEST_F(SyncFiles, DamagedIdentitiesAreSetAsideAndReplaced) {
  sync::crypto::Key32 seed{};
  seed.fill(3);
  const std::string key =
      sync::base64_text(sync::crypto::device_key_document(sync::crypto::SigningKey::from_seed(seed)));
  const std::string random_31 = sync::base64_text(std::vector<std::uint8_t>(31, 0x5A));
  // In turn: a version other than 1, which the key file would allow, the nil device id, base64
  // that holds no key document, and a name given twice.
  const std::string bad[] = {
      fmt::format(R"({{"v": 2, "device": "{}", "key": "{}", "name": "desk"}})", kLaptop.text(), key),
      fmt::format(R"({{"v": 1, "device": "00000000-0000-0000-0000-000000000000", "key": "{}", "name": "desk"}})", key),
      fmt::format(R"({{"v": 1, "device": "{}", "key": "{}", "name": "desk"}})", kLaptop.text(), random_31),
      fmt::format(R"({{"v": 1, "device": "{}", "key": "{}", "name": "desk", "name": "desk"}})", kLaptop.text(), key),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    put(path("sync-device.json"), text);
    const auto made = read_or_create_identity(path("sync-device.json"));
    ASSERT_TRUE(made);
    EXPECT_NE(made->device, kLaptop);
    EXPECT_EQ(text_of(path("sync-device.json.damaged")), text);
    // The new identity must already be on disk when it is returned, or the next start would make
    // yet another.
    EXPECT_EQ(read_device_identity_text(text_of(path("sync-device.json"))), made);
  }
}

TEST_F(SyncFiles, ABlankStoredNameReadsAsTheComputersNameWithoutARewrite) {
  sync::crypto::Key32 seed{};
  seed.fill(4);
  const auto document = sync::crypto::device_key_document(sync::crypto::SigningKey::from_seed(seed));
  // The array form reads too.
  const std::string text = fmt::format(R"([1, "{}", "{}", "  "])", kLaptop.text(), sync::base64_text(document));
  put(path("sync-device.json"), text);
  const auto read = read_or_create_identity(path("sync-device.json"));
  ASSERT_TRUE(read);
  // The computer's name is filled in for the caller only. The file keeps its blank name, as the
  // next check shows.
  EXPECT_EQ(*read, (DeviceIdentity{document, archive::computer_name(), kLaptop}));
  EXPECT_EQ(text_of(path("sync-device.json")), text);
}

TEST_F(SyncFiles, TheIdentityShownIsTheOneSaved) {
  IdentityCache cache(path("sync-device.json"));
  // With no file yet, an identity is made and held in the cache without being saved. The second
  // call must give the same one, and load() then writes that one, so the id a user has seen
  // doesn't change.
  const DeviceIdentity shown = cache.current();
  EXPECT_EQ(cache.current(), shown);
  EXPECT_FALSE(present(path("sync-device.json")));
  const auto loaded = cache.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, shown);
  EXPECT_EQ(read_device_identity_text(text_of(path("sync-device.json"))), shown);
}

TEST_F(SyncFiles, OnlyARevokedDeviceGetsANewIdentity) {
  const auto state = start();
  // Saves a name of its own first, so the test can tell below whether the name is carried over.
  ASSERT_TRUE(state->identity().save(new_device_identity("desk")));
  const DeviceIdentity before = state->identity().current();
  // No hold at all, and a hold for another reason than revocation: the identity stays the same in
  // both.
  for (const std::optional<StopReason> hold : {std::optional<StopReason>(), std::optional(StopReason::Auth)}) {
    state->with_live([&](LiveSyncState& live) { live.hold = hold; });
    ASSERT_TRUE(state->ensure_device_identity());
    EXPECT_EQ(state->identity().current(), before);
  }
  // Revocation replaces both the device id and the key, keeps the name and saves the result.
  state->with_live([](LiveSyncState& live) { live.hold = StopReason::Revoked; });
  ASSERT_TRUE(state->ensure_device_identity());
  const DeviceIdentity after = state->identity().current();
  EXPECT_NE(after.device, before.device);
  EXPECT_NE(after.key, before.key);
  EXPECT_EQ(after.name, "desk");
  EXPECT_EQ(read_device_identity_text(text_of(path("sync-device.json"))), after);
}

TEST_F(SyncFiles, AnUnreadableIdentityShowsOneStandInUntilItReads) {
  // A directory makes the read fail, which is not the same as a missing file: load() must fail too
  // and not write a new identity over what may be there.
  fs::create_directory(path("sync-device.json"));
  IdentityCache cache(path("sync-device.json"));
  const DeviceIdentity stand_in = cache.current();
  // The temporary identity has to stay the same from call to call, also after a failed load.
  EXPECT_EQ(cache.current().device, stand_in.device);
  EXPECT_FALSE(cache.load());
  EXPECT_EQ(cache.current().device, stand_in.device);
  fs::remove(path("sync-device.json"));
  const DeviceIdentity real = new_device_identity("desk");
  ASSERT_TRUE(write_device_identity(real, path("sync-device.json")));
  // It isn't kept for good: once the file reads, current() gives the stored identity.
  EXPECT_EQ(cache.current(), real);
}

// ---- The lock order ----

TEST(SyncLockOrder, ALockTakenBelowOneHeldStopsDebugBuilds) {
  RankedMutex live(LockRank::live);
  RankedMutex settings(LockRank::settings);
  {
    // Settings before live is the allowed order. The block releases both, so the next check starts
    // with neither held.
    const std::lock_guard first(settings);
    const std::lock_guard second(live);
  }
  // The failing order runs in a child process in debug builds. With NDEBUG the statement simply
  // runs here and no death is expected; a single thread can't deadlock on it.
  EXPECT_DEBUG_DEATH(
      {
        const std::lock_guard first(live);
        const std::lock_guard second(settings);
      },
      "out of order");
}

// ---- This computer's name ----

TEST(ComputerName, IsTheHostNameWithoutItsLocalSuffixes) {
  // Every ".local" at the end is cut first, then ".lan". So "box.lan.local" becomes "box.lan" and
  // then "box", while "box.local.lan" stops at "box.local". The match is case-sensitive, and a
  // name with nothing left becomes "Computer". The text with a zero byte needs its length of 3
  // spelled out, or the string would end at "a" before the call. A byte that isn't UTF-8 becomes
  // the replacement character, and 300 characters are cut to 256.
  const std::pair<std::string, std::string> cases[] = {
      {"box.lan.local", "box"},
      {"box.local.lan", "box.local"},
      {"box.LOCAL", "box.LOCAL"},
      {".local", "Computer"},
      {"", "Computer"},
      {"  desk  ", "desk"},
      {"desk.local.local", "desk"},
      {std::string("a\0b", 3), "a"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {std::string(300, 'h'), std::string(256, 'h')},
  };
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(archive::computer_name_from(host), name);
  }
}

} // namespace
} // namespace tessalytack::sync_service
