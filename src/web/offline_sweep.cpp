/*
 * Judges the rows first and the folders second: sweep_offline_copies splits the rows into stale
 * and kept, deletes the stale ones and hands the kept ids to sweep_folders, which removes the
 * numbered folders outside that set. A stale row thus loses its folder in the same pass. A
 * database error returns before a folder is touched, so the folder of a stale row goes only once
 * the row's deletion has succeeded.
 */
#include "web/offline_sweep.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "web/offline_folders.hpp"
#include "web/offline_store.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::web {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kTemporaryFolderAge{86'400};

struct CopyRow {
  std::int64_t id = 0;
  std::string url;
};

// A row's copy is unusable without its page, and belongs to another bookmark when its own
// record names another address. A record that cannot be read says nothing either way.
bool copy_is_stale(const fs::path& folder, const std::string& url) {
  // Any failure of stat counts as a missing page, not only an absent file.
  struct stat page {};
  if (::stat((folder / "article.html").c_str(), &page) != 0)
    return true;
  std::ifstream in(folder / "article.json", std::ios::binary);
  if (!in)
    return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions off, broken text parses to a discarded value, which is no object and so leaves
  // the copy in place.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object())
    return false;
  const auto found = record.find("url");
  if (found == record.end() || !found->is_string())
    return false;
  // Compared byte for byte, so a lone trailing slash is enough to make the copy stale.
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
    // Tests for overflow before multiplying. With value at -922337203685477580, digit 8 gives that
    // same number as the bound, so it is taken and yields the minimum; digit 9 gives
    // -922337203685477579 and the name is refused.
    if (value < (kMin + digit) / 10)
      return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "-9223372036854775808" is an id, the same digits
    // without the sign are not.
    if (value == kMin)
      return std::nullopt;
    value = -value;
  }
  return value;
}

// Follows a symbolic link, so a link to a folder counts as one, while a dangling link fails the
// call and is left.
bool is_folder_at(int root, const char* name) {
  struct stat entry {};
  return ::fstatat(root, name, &entry, 0) == 0 && S_ISDIR(entry.st_mode);
}

// A previous copy that could not be put back in its place is the person's to recover.
bool kept_for_recovery(int root, const std::string& name) {
  struct stat marker {};
  return ::fstatat(root, (name + "/" + std::string(offline_kept_marker)).c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0;
}

// An entry that cannot be examined counts as young and stays, and so does one aged exactly 86,400
// seconds. The time is the folder's own, or the link's own where the name is a link.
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

void sweep_folders(const fs::path& root, const std::set<std::int64_t>& kept,
                   std::chrono::system_clock::time_point now) {
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return;
  const std::vector<std::string> names = entry_names(folder);
  for (const std::string& name : names) {
    bool remove = false;
    // A name that reads as an id is judged by the kept set at any age; the age test is for the
    // temporary names alone.
    if (const auto id = folder_id(name))
      remove = !kept.contains(*id) && is_folder_at(folder, name.c_str());
    else if (name.starts_with(".partial-") || name.starts_with(".old-"))
      remove = is_folder_at(folder, name.c_str()) && older_than_a_day(folder, name.c_str(), now) &&
               !(name.starts_with(".old-") && kept_for_recovery(folder, name));
    if (remove)
      remove_at(folder, name.c_str());
  }
  ::close(folder);
}

} // namespace

std::expected<std::int64_t, db::DbError> sweep_offline_copies(db::Connection& connection,
                                                              std::chrono::system_clock::time_point now) {
  const std::optional<fs::path> root = offline_root(connection);
  if (!root)
    return 0;
  const std::vector<CopyRow> rows =
      TRY(db::query_rows(connection, "SELECT bookmark_id, url FROM offline_copies",
                         [](const db::Row& row) -> std::expected<CopyRow, db::DbError> {
                           return CopyRow{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
                         }));
  std::set<std::int64_t> kept;
  nlohmann::json stale = nlohmann::json::array();
  for (const CopyRow& row : rows) {
    if (copy_is_stale(*root / std::to_string(row.id), row.url))
      stale.push_back(row.id);
    else
      kept.insert(row.id);
  }
  // The ids travel as one JSON text such as [9,12], so a single parameter serves however many
  // there are.
  if (!stale.empty())
    TRY(db::execute(connection, "DELETE FROM offline_copies WHERE bookmark_id IN (SELECT value FROM json_each(?1))",
                    stale.dump()));
  sweep_folders(*root, kept, now);
  return static_cast<std::int64_t>(stale.size());
}

} // namespace tessalytack::web
