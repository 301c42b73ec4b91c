// The records around the library's backup copies: one listed copy with its kind, the totals of
// the backups folder, why a copy was not made, and which copy a restore takes. Plain values;
// any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::records {

// Why a copy was made, from its name alone. `manual`: with "Back up now".
enum class BackupKind : std::uint8_t { automatic, before_update, before_restore, other, manual };

constexpr auto json_form(std::type_identity<BackupKind>) {
  return enumeration<BackupKind>("automatic", "before_update", "before_restore", "other", "manual");
}

enum class BackupFailureKind : std::uint8_t { disk_full, no_permission, in_use, other };

constexpr auto json_form(std::type_identity<BackupFailureKind>) {
  return enumeration<BackupFailureKind>("disk_full", "no_permission", "in_use", "other");
}

struct BackupEntry {
  std::string file_name{};
  BackupKind kind = BackupKind::other;
  // Timestamp text: the time in an automatic or hand-made copy's name, else the file's
  // modification time.
  std::string created_at{};
  std::uint64_t bytes = 0;
  // Live bookmarks in the copy; absent when it cannot be opened or counted.
  std::optional<std::uint32_t> bookmarks{};
  bool operator==(const BackupEntry&) const = default;
};

constexpr auto json_form(std::type_identity<BackupEntry>) {
  using E = BackupEntry;
  return record<E>("BackupEntry", field("file_name", &E::file_name), field("kind", &E::kind),
                   field("created_at", &E::created_at), field("bytes", &E::bytes), field("bookmarks", &E::bookmarks));
}

// Where the library and its copies are, and what the backups folder holds.
struct DataSummary {
  std::string library_folder{};
  std::string backups_folder{};
  std::uint32_t copies = 0;
  std::uint64_t bytes = 0;
  // The newest automatic or hand-made copy's time; absent without one whose name reads.
  std::optional<std::string> last_copy{};
  bool operator==(const DataSummary&) const = default;
};

constexpr auto json_form(std::type_identity<DataSummary>) {
  using S = DataSummary;
  return record<S>("DataSummary", field("library_folder", &S::library_folder),
                   field("backups_folder", &S::backups_folder), field("copies", &S::copies), field("bytes", &S::bytes),
                   field("last_copy", &S::last_copy));
}

// A copy in the backups folder, by its bare file name.
struct BackupListed {
  std::string file_name{};
  bool operator==(const BackupListed&) const = default;
};

constexpr auto json_form(std::type_identity<BackupListed>) {
  return record<BackupListed>("BackupListed", field("file_name", &BackupListed::file_name));
}

// The file the person picked before.
struct BackupPicked {
  bool operator==(const BackupPicked&) const = default;
};

struct BackupSource : std::variant<BackupListed, BackupPicked> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<BackupSource>) {
  return tagged<BackupSource>("BackupSource", "from", "listed", "picked");
}

} // namespace tessalytack::records
