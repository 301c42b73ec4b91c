// Real programs syncing with one another through the stand-ins of the sync relay and the account
// service: the stand-ins run in the test process on loopback (wss and https with a throwaway
// authority the programs are told to trust in a TT_TEST_TRUST build, plain ws and http in any
// other), each program in its own home, data folder and session bus, pointed at them by the
// environment and driven through its commands. Test thread only.
#pragma once

#include "desktop/program_window.hpp"
#include "support/temp_env.hpp"
#include "tools/stand_ins/account_stand_in.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::testing {

// The phase's state ("online", "paused" …) and, for a paused or unavailable phase, its reason.
std::string phase_state(const json& status);
std::optional<std::string> phase_reason(const json& status);
// The status's entry of that device in `devices`, or null.
json device_entry(const json& status, std::string_view device);

// One program of the world. Its window keeps its own environment across restarts.
class SyncProgram {
public:
  SyncProgram(std::string label, const ProgramStart& start);

  const std::string& label() const { return label_; }
  ProgramWindow& window() { return window_; }
  // The command's value; a rejection fails the test and gives null.
  json invoke(const std::string& name, const json& args = json::object()) { return window_.invoke(name, args); }
  // {"value": …} or {"error": …}, for commands that are expected to fail.
  json bridge(const std::string& name, const json& args = json::object()) {
    return window_.bridge("invoke", name, args);
  }
  json status() { return invoke("get_sync_status"); }
  // This device's id, as its status names it.
  std::string device_id() { return status().at("device").at("id").get<std::string>(); }
  // Waits (looking again every 100 ms) until the status satisfies `done` and gives it; after the
  // limit it fails the test with `what` and the last status, and gives null.
  json wait_for_status(const std::function<bool(const json&)>& done, std::string_view what,
                       std::chrono::seconds limit = std::chrono::seconds(90));
  // Waits the same way for any condition; false after the limit (the caller says what failed).
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90));

  std::filesystem::path data_dir() { return window_.env().data_dir(); }
  // The library file and the folder of the sync state files beside it ("sync-key.json" …).
  std::filesystem::path library_file();
  std::filesystem::path sync_folder() { return library_file().parent_path(); }

  // Quits the program (quit_app), waits for it to be gone, and starts it again in the same
  // folders.
  void restart();

private:
  std::string label_;
  std::filesystem::path pid_file_;
  ProgramWindow window_;
};

class SyncWorld {
public:
  SyncWorld();
  ~SyncWorld();

  stand_ins::RelayStandIn& relay() { return *relay_; }
  stand_ins::AccountStandIn& accounts() { return *accounts_; }
  // What TESSALYTACK_SYNC_SERVICE says to every program: "wss://127.0.0.1:<port>/v1/sync" (or
  // "ws://").
  std::string sync_service() const;

  // Starts a program pointed at the stand-ins and waits for its library to open. It lives as long
  // as the world.
  SyncProgram& start_program(const std::string& label);
  // Signs the program in to the account of `email` (made known to the account stand-in) with the
  // code from the stand-in's mailbox; false, with the test failed, when that did not work.
  bool sign_in(SyncProgram& program, const std::string& email);
  // Signs in and turns sync on under the device name; enable_sync's answer, or null.
  json enable_sync(SyncProgram& program, const std::string& email, const std::string& name);

private:
  TempDir dir_;
  // The PEM text of the authority the programs trust; empty for plain stand-ins.
  std::string authority_;
  std::unique_ptr<stand_ins::RelayStandIn> relay_;
  std::unique_ptr<stand_ins::AccountStandIn> accounts_;
  std::vector<std::unique_ptr<SyncProgram>> programs_;
  std::set<std::string> known_;
};

// The library as sync sees it, one sorted line per collection, tag and bookmark, by uid: the
// names, and for a bookmark its address, title, description, notes, collection, tags and whether
// it is in the trash. Read from the file while the program runs.
std::vector<std::string> library_dump(const std::filesystem::path& library_file);
// The dump's fields of the bookmark with that address: uid, address, title, description, notes,
// collection uid, tags and "kept" or "trashed"; empty when there is none.
std::vector<std::string> dumped_bookmark(const std::vector<std::string>& dump, std::string_view url);
// This program's own row id of the bookmark with that address, or of the collection with that
// name (the commands take row ids, which differ between programs); none when there is none.
std::optional<std::int64_t> bookmark_id(const std::filesystem::path& library_file, const std::string& url);
std::optional<std::int64_t> collection_id(const std::filesystem::path& library_file, const std::string& name);

} // namespace tessalytack::testing
