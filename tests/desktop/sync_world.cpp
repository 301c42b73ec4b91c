#include "desktop/sync_world.hpp"

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tessalytack::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A null status, which invoke gives for a rejected command, reads as "" here, so a wait_for_status
// condition can call this without a check of its own.
std::string phase_state(const json& status) {
  if (!status.is_object() || !status.contains("phase"))
    return "";
  return status.at("phase").value("state", "");
}

std::optional<std::string> phase_reason(const json& status) {
  if (!status.is_object() || !status.contains("phase") || !status.at("phase").contains("reason"))
    return std::nullopt;
  // The reason has to be a string when present: a JSON null would make get throw.
  return status.at("phase").at("reason").get<std::string>();
}

// Gives a copy of the entry, so it may outlive the status it came from.
json device_entry(const json& status, std::string_view device) {
  if (!status.is_object() || !status.contains("devices"))
    return nullptr;
  for (const json& entry : status.at("devices"))
    if (entry.value("id", "") == device)
      return entry;
  return nullptr;
}

namespace {

// The program through a wrapper that gives it a session bus of its own, so that each program is
// the single instance on its bus, and tells its process id.
ProgramStart through_own_bus(ProgramStart start, const fs::path& wrapper, const fs::path& pid_file) {
  // $$ is the shell's own process id, and exec keeps that id while dbus-run-session takes the
  // shell's place. The file therefore names the process that lasts until the program on its bus
  // has ended. Neither path may hold a single quote, since both stand in single quotes in the
  // script.
  write_file(wrapper, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec dbus-run-session -- '" +
                          tessalytack_path().string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  start.program = wrapper;
  return start;
}

// A missing or empty pid file, or no stat entry under /proc, counts as gone.
bool process_gone(const fs::path& pid_file) {
  std::error_code failed;
  if (!fs::exists(pid_file, failed))
    return true;
  std::string pid = read_file(pid_file);
  // For text of newlines alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  pid.erase(pid.find_last_not_of('\n') + 1);
  if (pid.empty())
    return true;
  // A process that ended but was not reaped yet (its parent, the driver, is gone too) is a zombie.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  // The state letter follows the process name, which stands in parentheses and may itself hold ")
  // ", hence the search from the right. In "412 (a) b) Z 1" the last ") " is at 9, and the letter
  // at 11 is Z.
  const auto state_at = line.rfind(") ");
  return state_at != std::string::npos && state_at + 2 < line.size() && line[state_at + 2] == 'Z';
}

} // namespace

// The pid file is looked for beside the wrapper, so its name must stay the one start_program gives
// it. label_ is declared before pid_file_ and so is already set when the path is built.
SyncProgram::SyncProgram(std::string label, const ProgramStart& start)
    : label_(std::move(label)), pid_file_(start.program.value_or(fs::path()).parent_path() / (label_ + ".pid")),
      window_(start) {}

// A failed wait does not stop the test, so the caller has to cope with the null. `done` may be
// handed null too, when get_sync_status is rejected.
json SyncProgram::wait_for_status(const std::function<bool(const json&)>& done, std::string_view what,
                                  std::chrono::seconds limit) {
  json last;
  const bool met = wait_until(
      [&] {
        last = status();
        return done(last);
      },
      limit);
  if (met)
    return last;
  ADD_FAILURE() << label_ << ": " << what << " did not come; the last status: " << last.dump();
  return nullptr;
}

// The condition is looked at before the clock, so it is tried at least once, and once more after
// the last sleep. A slow `done` can run past the limit, as nothing interrupts it.
bool SyncProgram::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Searches the program's whole root when the file is not in the data folder, and falls back to the
// usual path if there is none, so the result may not exist.
fs::path SyncProgram::library_file() {
  const fs::path usual = data_dir() / "tessalytack.db";
  std::error_code failed;
  if (fs::exists(usual, failed))
    return usual;
  for (const auto& entry : fs::recursive_directory_iterator(window_.env().root(), failed))
    if (entry.path().filename() == "tessalytack.db")
      return entry.path();
  return usual;
}

void SyncProgram::restart() {
  // The program may end before the driver hears back from the page.
  try {
    (void)window_.bridge("invoke", "quit_app");
  } catch (const std::exception&) {
  }
  // The new program opens the same folders, so the old one must have ended first. A timeout is
  // recorded as a failure, yet the restart still goes ahead.
  if (!wait_until([&] { return process_gone(pid_file_); }, 30s))
    ADD_FAILURE() << label_ << " did not end after quit_app";
  window_.stop();
  window_.restart();
}

namespace {

// Where the build lets a run trust a test authority, the stand-ins speak TLS with a certificate
// of a throwaway one; otherwise plain ws and http on loopback.
struct WorldTls {
  stand_ins::StandInTls tls;
  std::string authority;
};

WorldTls world_tls() {
#if TT_TEST_TRUST
  const TestCertificates made = make_test_certificates();
  return {.tls = {.certificate = made.server_certificate, .key = made.server_key}, .authority = made.authority};
#else
  return {};
#endif
}

} // namespace

SyncWorld::SyncWorld() {
  const WorldTls tls = world_tls();
  authority_ = tls.authority;
  relay_ = std::make_unique<stand_ins::RelayStandIn>(stand_ins::RelayOptions{.tls = tls.tls});
  accounts_ = std::make_unique<stand_ins::AccountStandIn>(stand_ins::AccountStandIn::Options{.tls = tls.tls});
}

SyncWorld::~SyncWorld() {
  // The programs go before the stand-ins they talk to, the last started first, so that each
  // gives the environment back as it found it.
  while (!programs_.empty())
    programs_.pop_back();
}

// Relies on the relay's url() ending in a slash.
std::string SyncWorld::sync_service() const { return relay_->url() + "v1/sync"; }

// Labels must differ within a world, since the label names the script and the pid file. The
// returned reference stays good as more programs start: the vector moves its pointers, not the
// programs.
SyncProgram& SyncWorld::start_program(const std::string& label) {
  ProgramStart start{.env = {{"TESSALYTACK_SYNC_SERVICE", sync_service()},
                             {"TESSALYTACK_ACCOUNT_SERVICE", accounts_->base()},
                             {"TESSALYTACK_ACCOUNT_KEY", std::string(stand_ins::kStandInKey)}}};
  if (!authority_.empty())
    start.env["TESSALYTACK_TEST_AUTHORITY"] = authority_;
  start = through_own_bus(start, dir_ / (label + ".sh"), dir_ / (label + ".pid"));
  programs_.push_back(std::make_unique<SyncProgram>(label, start));
  return *programs_.back();
}

bool SyncWorld::sign_in(SyncProgram& program, const std::string& email) {
  // Made known once: the stand-in gives an address made known again a new account.
  if (known_.insert(email).second)
    accounts_->add_account(email);
  // bridge rather than invoke, so that a refusal comes back as a value and the message can name
  // the step that failed.
  const json sent = program.bridge("send_sign_in_code", {{"email", email}});
  if (!sent.contains("value")) {
    ADD_FAILURE() << program.label() << ": send_sign_in_code was refused: " << sent.dump();
    return false;
  }
  // Read once, without waiting, so the code must be in the mailbox by the time send_sign_in_code
  // answers.
  const auto code = accounts_->mailbox(email);
  if (!code) {
    ADD_FAILURE() << program.label() << ": no code reached the mailbox of " << email;
    return false;
  }
  const json verified = program.bridge("verify_sign_in_code", {{"email", email}, {"code", *code}});
  if (!verified.contains("value")) {
    ADD_FAILURE() << program.label() << ": verify_sign_in_code was refused: " << verified.dump();
    return false;
  }
  return true;
}

json SyncWorld::enable_sync(SyncProgram& program, const std::string& email, const std::string& name) {
  if (!sign_in(program, email))
    return nullptr;
  return program.invoke("enable_sync", {{"name", name}});
}

// Collections appear by uid because row ids differ between programs. Nullable columns go through
// coalesce, since in SQL joining text to NULL gives NULL for the whole line. A bookmark reads like
// "bookmark | b1 | u | T | - | - | c1 | x,y | kept".
std::vector<std::string> library_dump(const fs::path& library_file) {
  auto connection = db::Connection::open(library_file, db::OpenMode::ReadOnly);
  if (!connection) {
    ADD_FAILURE() << "cannot open " << library_file << ": " << connection.error().message;
    return {};
  }
  // One text per row; a missing value reads "-".
  constexpr std::string_view kDump = R"sql(
    SELECT 'collection | ' || uid || ' | ' || name FROM collections
    UNION ALL SELECT 'tag | ' || uid || ' | ' || name FROM tags
    UNION ALL SELECT 'bookmark | ' || b.uid || ' | ' || b.url || ' | ' || b.title || ' | ' ||
      coalesce(b.description, '-') || ' | ' || coalesce(b.notes, '-') || ' | ' || coalesce(c.uid, '-') || ' | ' ||
      coalesce((SELECT group_concat(name, ',') FROM (SELECT t.name FROM bookmark_tags bt JOIN tags t
                ON t.id = bt.tag_id WHERE bt.bookmark_id = b.id ORDER BY t.name)), '-') || ' | ' ||
      (CASE WHEN b.deleted_at IS NULL THEN 'kept' ELSE 'trashed' END)
      FROM bookmarks b LEFT JOIN collections c ON c.id = b.collection_id
  )sql";
  auto dump = db::collect_rows(*connection, kDump);
  if (!dump) {
    ADD_FAILURE() << "the dump of " << library_file << " failed: " << dump.error().message;
    return {};
  }
  // UNION ALL promises no order; sorting lets the dumps of two programs be compared directly.
  std::ranges::sort(*dump);
  return std::move(*dump);
}

// Splits on " | ", so a title or note holding that text would shift the fields after it. For
// "bookmark | b1 | u | T" the scan starts at 11, cuts "b1" at 13, goes on from 16, cuts "u" at 17
// and takes "T" from 20 to the end.
std::vector<std::string> dumped_bookmark(const std::vector<std::string>& dump, std::string_view url) {
  for (const std::string& line : dump) {
    if (!line.starts_with("bookmark | "))
      continue;
    std::vector<std::string> fields;
    for (std::size_t at = std::string_view("bookmark | ").size();;) {
      const std::size_t end = line.find(" | ", at);
      fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos)
        break;
      at = end + 3;
    }
    if (fields.size() > 1 && fields[1] == url)
      return fields;
  }
  return {};
}

namespace {

// A library that does not open, a failed query and no matching row all give nullopt, and no test
// failure is recorded, so callers must check the result.
std::optional<std::int64_t> row_id(const fs::path& library_file, std::string_view sql, const std::string& value) {
  auto connection = db::Connection::open(library_file, db::OpenMode::ReadOnly);
  if (!connection)
    return std::nullopt;
  auto id = db::query_optional(*connection, sql, db::column<std::int64_t>(0), value);
  return id ? *id : std::nullopt;
}

} // namespace

// Finds bookmarks in the trash as well, as the query does not look at deleted_at.
std::optional<std::int64_t> bookmark_id(const fs::path& library_file, const std::string& url) {
  return row_id(library_file, "SELECT id FROM bookmarks WHERE url = ?1", url);
}

std::optional<std::int64_t> collection_id(const fs::path& library_file, const std::string& name) {
  return row_id(library_file, "SELECT id FROM collections WHERE name = ?1", name);
}

} // namespace tessalytack::testing
