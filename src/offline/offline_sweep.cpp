#include "offline/offline_sweep.hpp"

#include "base/descriptor.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "offline/offline_folders.hpp"
#include "offline/offline_store.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::offline {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kTemporaryFolderAge{86'400};

// A row's copy is unusable without its page, and belongs to another bookmark when its own
// record names another address. A record that cannot be read says nothing either way.
bool copy_is_stale(const fs::path& folder, const std::string& url) {
  struct stat page {};
  if (::stat((folder / "article.html").c_str(), &page) != 0)
    return true;
  const auto text = files::read(folder / "article.json");
  if (!text)
    return false;
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object())
    return false;
  const auto found = record.find("url");
  if (found == record.end() || !found->is_string())
    return false;
  return found->get_ref<const std::string&>() != url;
}

// A signed decimal 64-bit integer: an optional sign, then digits; so "+12" and "012" name 12.
std::optional<std::int64_t> folder_id(std::string_view name) {
  bool negative = false;
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  if (name.empty())
    return std::nullopt;
  // Gathered as a negative number, whose range holds every value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : name) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin)
      return std::nullopt;
    value = -value;
  }
  return value;
}

bool is_folder_at(int root, const char* name) {
  struct stat entry {};
  return ::fstatat(root, name, &entry, 0) == 0 && S_ISDIR(entry.st_mode);
}

// A previous copy that could not be put back in its place is the person's to recover.
bool kept_for_recovery(int root, const std::string& name) {
  struct stat marker {};
  return ::fstatat(root, (name + "/" + std::string(offline_kept_marker)).c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0;
}

bool older_than_a_day(int root, const char* name, std::chrono::system_clock::time_point now) {
  struct stat entry {};
  if (::fstatat(root, name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(entry.st_mtim.tv_sec) + std::chrono::nanoseconds(entry.st_mtim.tv_nsec)));
  // A time in the future counts as just made.
  return modified < now && now - modified > kTemporaryFolderAge;
}

// Whether a temporary folder is old enough to go: a ".partial-" or ".old-" folder untouched for
// more than a day, except a previous copy kept for the person.
bool temporary_folder_done(int root, const std::string& name, std::chrono::system_clock::time_point now) {
  return is_folder_at(root, name.c_str()) && older_than_a_day(root, name.c_str(), now) &&
         !(name.starts_with(".old-") && kept_for_recovery(root, name));
}

// The folder opened for the calls relative to it; a negative descriptor when it cannot be.
Descriptor open_folder(const fs::path& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::expected<std::vector<OfflineSweepStart::Row>, db::DbError> copy_rows(db::Connection& connection) {
  return db::query_rows(connection, "SELECT bookmark_id, url FROM offline_copies",
                        [](const db::Row& row) -> std::expected<OfflineSweepStart::Row, db::DbError> {
                          return OfflineSweepStart::Row{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
                        });
}

} // namespace

std::expected<std::optional<OfflineSweepStart>, db::DbError>
begin_offline_sweep(db::Connection& connection, std::chrono::system_clock::time_point now) {
  std::optional<fs::path> root = offline_root(connection);
  if (!root)
    return std::nullopt;
  return OfflineSweepStart{std::move(*root), now, TRY(copy_rows(connection))};
}

OfflineSweepFindings examine_offline_copies(const OfflineSweepStart& start) {
  OfflineSweepFindings found{start.root, start.now, {}, {}};
  std::set<std::int64_t> kept;
  for (const OfflineSweepStart::Row& row : start.rows) {
    if (copy_is_stale(offline_folder_name(start.root, row.id), row.url))
      found.stale.push_back(row);
    else
      kept.insert(row.id);
  }
  const Descriptor folder = open_folder(start.root);
  if (folder.get() < 0)
    return found;
  for (std::string& name : entry_names(folder.get())) {
    bool remove = false;
    if (const auto id = folder_id(name))
      remove = !kept.contains(*id) && is_folder_at(folder.get(), name.c_str());
    else if (name.starts_with(".partial-") || name.starts_with(".old-"))
      remove = temporary_folder_done(folder.get(), name, start.now);
    if (remove)
      found.folders.push_back(std::move(name));
  }
  return found;
}

std::expected<std::int64_t, db::DbError> finish_offline_sweep(db::Connection& connection,
                                                              const OfflineSweepFindings& found) {
  // Another library in place since the start: what was found belongs to it no more.
  if (offline_root(connection) != found.root)
    return 0;
  std::map<std::int64_t, std::string> rows;
  for (OfflineSweepStart::Row& row : TRY(copy_rows(connection)))
    rows.emplace(row.id, std::move(row.url));
  // A row goes only when it is still the one examined and its copy is still unusable: a save may
  // have put a sound copy in place meanwhile.
  nlohmann::json stale = nlohmann::json::array();
  for (const OfflineSweepStart::Row& row : found.stale) {
    const auto now = rows.find(row.id);
    if (now != rows.end() && now->second == row.url &&
        copy_is_stale(offline_folder_name(found.root, row.id), row.url)) {
      stale.push_back(row.id);
      rows.erase(now);
    }
  }
  if (!stale.empty())
    TRY(db::execute(connection, "DELETE FROM offline_copies WHERE bookmark_id IN (SELECT value FROM json_each(?1))",
                    stale.dump()));
  const Descriptor folder = open_folder(found.root);
  if (folder.get() < 0)
    return static_cast<std::int64_t>(stale.size());
  for (const std::string& name : found.folders) {
    // Looked at again: a copy may have been saved, or a folder touched, since it was found.
    bool remove = false;
    if (const auto id = folder_id(name))
      remove = !rows.contains(*id) && is_folder_at(folder.get(), name.c_str());
    else
      remove = temporary_folder_done(folder.get(), name, found.now);
    if (remove)
      remove_at(folder.get(), name.c_str());
  }
  return static_cast<std::int64_t>(stale.size());
}

std::expected<std::int64_t, db::DbError> sweep_offline_copies(db::Connection& connection,
                                                              std::chrono::system_clock::time_point now) {
  const std::optional<OfflineSweepStart> start = TRY(begin_offline_sweep(connection, now));
  if (!start)
    return 0;
  return finish_offline_sweep(connection, examine_offline_copies(*start));
}

} // namespace tessalytack::offline
