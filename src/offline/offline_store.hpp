// The offline copies of articles: one folder per bookmark under the offline root beside the
// library file ("article.html", "article.json", "images/"), one row of offline_copies per copy.
// A finished copy is built in a ".partial-" folder and moved into place before its row is
// written; the copy it replaces waits under ".old-" until the row is in, and is put back when the
// row cannot be written, so a bookmark never keeps half a copy. Blocking; every call that takes
// the connection runs with the library lock held by its caller.
#pragma once

#include "base/io_error.hpp"
#include "db/connection.hpp"
#include "records/library.hpp"
#include "records/offline_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessalytack::offline {

// A refusal of the store that is neither a database nor a file failure.
struct OfflineProblem {
  enum class Kind : std::uint8_t {
    // The bookmark row is not there (a bookmark in the trash still is).
    BookmarkGone,
    // The library is in memory: there is no folder beside it.
    NoFolder,
    // A staged copy can be installed once.
    InstalledAlready,
    // The article's HTML is over offline_article_cap.
    ArticleTooLarge,
    // The article could not be written as JSON; `text` says why.
    Unwritable,
    // The HTTP client for the images could not be built; `text` says why.
    NoHttpClient,
  };
  Kind kind;
  std::string text{};
};

using OfflineFailure = std::variant<db::DbError, IoError, OfflineProblem>;
template <class T> using OfflineResult = std::expected<T, OfflineFailure>;

// The largest article HTML that is kept, in bytes.
inline constexpr std::size_t offline_article_cap = 8 * 1024 * 1024;

// The copy folder of a bookmark: the id in plain decimal.
[[nodiscard]] std::filesystem::path offline_folder_name(const std::filesystem::path& root, std::int64_t id);

// The root for a copy of this bookmark: BookmarkGone, NoFolder or a database failure otherwise.
[[nodiscard]] OfflineResult<std::filesystem::path> offline_root_for_bookmark(db::Connection& connection,
                                                                             std::int64_t id);

[[nodiscard]] std::expected<std::optional<records::OfflineCopy>, db::DbError>
read_offline_copy_row(db::Connection& connection, std::int64_t id);

// A copy built in a ".partial-" folder and not installed yet. Owns its folder: dropped while it
// still holds it, the folder goes with everything in it (failures ignored). Move-only.
class StagedCopy {
public:
  // Creates `<root>/.partial-<id>-<uuid>/images` with every missing parent.
  [[nodiscard]] static std::expected<StagedCopy, IoError> create(const std::filesystem::path& root, std::int64_t id);
  // Takes over a folder made by someone else (tests).
  explicit StagedCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&& other) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();

  // Present until the copy is installed.
  [[nodiscard]] const std::optional<std::filesystem::path>& folder() const { return folder_; }
  [[nodiscard]] std::optional<std::filesystem::path> take_folder() { return std::exchange(folder_, std::nullopt); }

  std::int64_t bytes = 0;
  std::int64_t images = 0;

private:
  std::optional<std::filesystem::path> folder_;
};

// Puts the staged copy in place as the bookmark's copy and writes its row; answers the row as
// written. On failure the previous copy, if any, is where it was (unless putting it back failed,
// which one line on standard error tells, naming where the previous copy was kept).
[[nodiscard]] OfflineResult<records::OfflineCopy>
install_offline_copy(db::Connection& connection, const std::filesystem::path& root, std::int64_t id,
                     const records::OfflineArticle& article, StagedCopy& staged);

// install_offline_copy, then the bookmark read again (none when it is gone by now).
[[nodiscard]] OfflineResult<std::pair<records::OfflineCopy, std::optional<records::Bookmark>>>
save_offline_record(db::Connection& connection, const std::filesystem::path& root, std::int64_t id,
                    const records::OfflineArticle& article, StagedCopy& staged);

// Deletes the row, then the folder of that id whether or not there was a row (failures
// ignored); answers whether a row was deleted.
[[nodiscard]] std::expected<bool, db::DbError> delete_offline_copy(db::Connection& connection,
                                                                   const std::filesystem::path& root, std::int64_t id);

// Deletes every row, then every folder in the root (links unlinked, never followed), temporary
// ones too; plain files stay. Answers the number of rows deleted.
[[nodiscard]] std::expected<std::int64_t, db::DbError> delete_all_offline_copies(db::Connection& connection,
                                                                                 const std::filesystem::path& root);

// Copies and their size, copies of trashed bookmarks included.
[[nodiscard]] std::expected<records::OfflineStats, db::DbError> offline_totals(db::Connection& connection);

// "article.json": the article without "html", keys in ascending order, two-space indentation,
// no line break at the end. Unwritable when the article's texts are not UTF-8.
[[nodiscard]] OfflineResult<std::string> offline_article_json(const records::OfflineArticle& article);

// The file inside a ".old-" folder that says its copy could not be put back: the sweep leaves
// such a folder for the person to recover.
inline constexpr std::string_view offline_kept_marker = "not-put-back";

} // namespace tessalytack::offline
