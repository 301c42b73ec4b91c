/*
 * Keeps the folders of offline copies and their database rows in step. A caller creates a
 * StagedCopy, fills its folder and counts, and passes it to install_offline_copy, which swaps
 * folders by renaming and writes the row last, undoing the renames if a step fails.
 * save_offline_record adds a fresh read of the bookmark. Deletion goes the other way round, rows
 * before folders, so a database failure leaves the files untouched.
 */
#include "offline/offline_store.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "offline/offline_folders.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace tessalytack::offline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpsert =
    "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT (bookmark_id) DO UPDATE SET saved_at = excluded.saved_at, url = excluded.url,\n"
    "bytes = excluded.bytes, images = excluded.images, words = excluded.words";

// Removes the folder at `path` with everything in it; links are unlinked, never followed.
void remove_tree(const fs::path& path) {
  // Opens the parent, not the folder itself, so that a link at the path is handled as an entry to
  // unlink. The path must end in a name: after a trailing slash filename() is empty.
  const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0)
    return;
  remove_at(parent, path.filename().c_str());
  ::close(parent);
}

// A link whose target is missing counts as absent, and so does a failed look-up; the error_code
// form reports failure without throwing.
bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::expected<void, IoError> rename_folder(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(IoError::at(from));
  return {};
}

// The previous copy goes back to its place. When it cannot, it stays under its ".old-" name, is
// marked so the sweep leaves it for the person, and the place is told.
void put_back(const fs::path& old, const fs::path& folder) {
  if (::rename(old.c_str(), folder.c_str()) == 0)
    return;
  // Taken before the marker is written, because opening a file can change errno.
  const IoError error = IoError::at(old);
  std::ofstream(old / offline_kept_marker, std::ios::binary) << folder.string() << '\n';
  diag("The previous offline copy was not put back at {}: {}; it is kept at {}", folder.string(), error.describe(),
       old.string());
}

std::expected<bool, db::DbError> bookmark_exists(db::Connection& connection, std::int64_t id) {
  // EXISTS gives one row holding 0 or 1 even when nothing matches, so a missing bookmark is not a
  // query failure.
  return TRY(db::query_value<std::int64_t>(connection, "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE id = ?1)", id)) !=
         0;
}

OfflineFailure gone() { return OfflineProblem{OfflineProblem::Kind::BookmarkGone}; }

} // namespace

fs::path offline_folder_name(const fs::path& root, std::int64_t id) { return root / std::to_string(id); }

OfflineResult<fs::path> offline_root_for_bookmark(db::Connection& connection, std::int64_t id) {
  // The bookmark is checked before the folder, so a missing bookmark in a library without a file
  // answers BookmarkGone, not NoFolder.
  const auto found = bookmark_exists(connection, id);
  if (!found)
    return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(gone());
  auto root = offline_root(connection);
  if (!root)
    return std::unexpected(OfflineProblem{OfflineProblem::Kind::NoFolder});
  return *root;
}

std::expected<std::optional<records::OfflineCopy>, db::DbError> read_offline_copy_row(db::Connection& connection,
                                                                                      std::int64_t id) {
  // The columns are read by position into the fields of OfflineCopy, so the select list, the
  // indexes 0 to 5 and the field order must change together.
  return db::query_optional(
      connection, "SELECT bookmark_id, saved_at, url, bytes, images, words FROM offline_copies WHERE bookmark_id = ?1",
      [](const db::Row& row) -> std::expected<records::OfflineCopy, db::DbError> {
        return records::OfflineCopy{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)),
                                    TRY(row.get<std::string>(2)),  TRY(row.get<std::int64_t>(3)),
                                    TRY(row.get<std::int64_t>(4)), TRY(row.get<std::int64_t>(5))};
      },
      id);
}

// The random part keeps two stagings of one bookmark apart. The folder sits in the root itself, so
// installing it is a rename beside it and not a copy of its files.
std::expected<StagedCopy, IoError> StagedCopy::create(const fs::path& root, std::int64_t id) {
  const fs::path folder = root / (".partial-" + std::to_string(id) + "-" + values::random_uuid_v4());
  // What the person saves to read later is theirs alone, as the library is.
  if (const std::error_code error = files::create_private_folders(folder / "images"))
    return std::unexpected(IoError{error, folder});
  return StagedCopy(folder);
}

// take_folder empties the source, so only one destructor removes the folder. Moving the optional
// itself would leave the source still holding a value.
StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : bytes(other.bytes), images(other.images), folder_(other.take_folder()) {}

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  // Without this test, a move onto itself would delete the very folder it should keep.
  if (this != &other) {
    if (folder_)
      remove_tree(*folder_);
    folder_ = other.take_folder();
    bytes = other.bytes;
    images = other.images;
  }
  return *this;
}

StagedCopy::~StagedCopy() {
  if (folder_)
    remove_tree(*folder_);
}

OfflineResult<records::OfflineCopy> install_offline_copy(db::Connection& connection, const fs::path& root,
                                                         std::int64_t id, const records::OfflineArticle& article,
                                                         StagedCopy& staged) {
  // Checked before the folder is taken, so after a refusal here the staged copy still owns its
  // folder and cleans it up.
  const auto found = bookmark_exists(connection, id);
  if (!found)
    return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(gone());
  // From here on the destructor of the staged copy no longer removes the folder, so each failure
  // below must do so itself. A second install finds nothing to take and answers InstalledAlready;
  // the byte and image counts stay readable.
  const std::optional<fs::path> built = staged.take_folder();
  if (!built)
    return std::unexpected(OfflineProblem{OfflineProblem::Kind::InstalledAlready});
  const fs::path folder = offline_folder_name(root, id);
  std::optional<fs::path> old;
  if (exists_following_links(folder)) {
    // A rename cannot replace a folder that has files in it, so the previous copy steps aside
    // first. For bookmark 7, "7" becomes ".old-7-…", then ".partial-7-…" becomes "7".
    old = root / (".old-" + std::to_string(id) + "-" + values::random_uuid_v4());
    if (auto moved = rename_folder(folder, *old); !moved) {
      remove_tree(*built);
      return std::unexpected(moved.error());
    }
  }
  if (auto moved = rename_folder(*built, folder); !moved) {
    remove_tree(*built);
    if (old)
      put_back(*old, folder);
    return std::unexpected(moved.error());
  }
  records::OfflineCopy copy{.bookmark_id = id,
                            .saved_at = values::now_timestamp(),
                            .url = article.url,
                            .bytes = staged.bytes,
                            .images = staged.images,
                            .words = article.words < 0 ? 0 : article.words};
  if (auto written = db::execute(connection, kUpsert, copy.bookmark_id, copy.saved_at, copy.url, copy.bytes,
                                 copy.images, copy.words);
      !written) {
    // The new copy has to go first: while it fills the place, the previous one cannot be renamed
    // back.
    remove_tree(folder);
    if (old)
      put_back(*old, folder);
    return std::unexpected(written.error());
  }
  // Only now is the previous copy no longer needed for going back. If its removal fails, the sweep
  // can take the ".old-" folder later.
  if (old)
    remove_tree(*old);
  return copy;
}

OfflineResult<std::pair<records::OfflineCopy, std::optional<records::Bookmark>>>
save_offline_record(db::Connection& connection, const fs::path& root, std::int64_t id,
                    const records::OfflineArticle& article, StagedCopy& staged) {
  records::OfflineCopy copy = TRY(install_offline_copy(connection, root, id, article, staged));
  auto bookmark = library::bookmark_by_id(connection, id);
  if (!bookmark) {
    // The copy is already installed, so a bookmark that has vanished since is answered as none and
    // not as a failure.
    if (bookmark.error().kind == db::DbErrorKind::NoRows)
      return std::pair{std::move(copy), std::optional<records::Bookmark>()};
    return std::unexpected(bookmark.error());
  }
  return std::pair{std::move(copy), std::optional<records::Bookmark>(std::move(*bookmark))};
}

std::expected<bool, db::DbError> delete_offline_copy(db::Connection& connection, const fs::path& root,
                                                     std::int64_t id) {
  // If this fails, the function returns with the folder intact. If the folder's removal fails
  // instead, what remains is a folder without a row, which the sweep looks for.
  const std::int64_t deleted = TRY(db::execute(connection, "DELETE FROM offline_copies WHERE bookmark_id = ?1", id));
  remove_tree(offline_folder_name(root, id));
  return deleted > 0;
}

std::expected<std::int64_t, db::DbError> delete_all_offline_copies(db::Connection& connection, const fs::path& root) {
  const std::int64_t deleted = TRY(db::execute(connection, "DELETE FROM offline_copies"));
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return deleted;
  // The names are gathered before the first removal, so removing entries cannot disturb the
  // listing.
  for (const std::string& name : entry_names(folder)) {
    // A folder, or a link to one: the link goes, not what it points to.
    std::error_code error;
    if (fs::is_directory(root / name, error))
      remove_at(folder, name.c_str());
  }
  ::close(folder);
  return deleted;
}

std::expected<records::OfflineStats, db::DbError> offline_totals(db::Connection& connection) {
  // The sum over no rows is NULL, which COALESCE turns into 0, so an empty table gives 0 copies
  // and 0 bytes.
  return db::query_row(connection, "SELECT count(*), COALESCE(sum(bytes), 0) FROM offline_copies",
                       [](const db::Row& row) -> std::expected<records::OfflineStats, db::DbError> {
                         return records::OfflineStats{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1))};
                       });
}

OfflineResult<std::string> offline_article_json(const records::OfflineArticle& article) {
  // Writing the JSON throws on text that is not UTF-8, so both dumps and the parse stay inside the
  // try and the library's message becomes the problem's text.
  try {
    // A plain (sorted) object gives the keys in ascending order.
    nlohmann::json record = nlohmann::json::parse(records::to_json(article).dump());
    record.erase("html");
    return record.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(OfflineProblem{OfflineProblem::Kind::Unwritable, error.what()});
  }
}

} // namespace tessalytack::offline
