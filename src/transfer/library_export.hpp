// The three exports of the library, each made from a fixed number of queries: the JSON library
// file that a restore reads back, the bookmark HTML file that browsers import, and a CSV table
// for spreadsheets. Blocking pool only, with the connection lock held; they only read.
#pragma once

#include "base/io_error.hpp"
#include "db/connection.hpp"
#include "records/library_file.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalytack::transfer {

// The text of a file and how many bookmarks it holds.
struct ExportText {
  std::string text{};
  std::uint32_t count = 0;
};

// Absent: the whole library; present, even empty: exactly these bookmarks, whatever their state.
using ExportSelection = std::optional<std::vector<std::int64_t>>;

inline constexpr std::string_view kLibraryFileFormat = "tessaly-tack";
inline constexpr std::uint32_t kLibraryFileVersion = 1;
inline constexpr std::string_view kAppVersion = "0.1.0";

// Every collection, tag and bookmark, trashed ones included; with a selection, its bookmarks
// with the collections that hold them (and their ancestors) and the tags they carry.
[[nodiscard]] std::expected<ExportText, db::DbError> export_json(db::Connection& connection,
                                                                 const ExportSelection& selection, values::UtcTime now);

// Takes the text of an export in parts, in order; a failure ends the export.
using ExportSink = std::function<std::expected<void, IoError>(std::string_view part)>;

// Why an export handed to a sink stopped: the library could not be read, or the sink failed.
using ExportFailure = std::variant<db::DbError, IoError>;

// The text of export_json handed to `sink` in parts of about kExportPart bytes as it is made, so
// that the whole text is never in memory; answers the number of bookmarks.
[[nodiscard]] std::expected<std::uint32_t, ExportFailure> write_json_export(db::Connection& connection,
                                                                            const ExportSelection& selection,
                                                                            values::UtcTime now,
                                                                            const ExportSink& sink);

inline constexpr std::size_t kExportPart = std::size_t{1} << 20;

// The JSON library file's text, byte for byte what the record forms dump with an indent of two
// (bytes that are not UTF-8 replaced), written without a tree of the whole library.
[[nodiscard]] std::string library_file_text(const records::JsonLibrary& file);

// Collections as nested folders (those holding no bookmark left out), the bookmarks outside the
// trash (or the selected ones) as links, unfiled links last.
[[nodiscard]] std::expected<ExportText, db::DbError> export_html(db::Connection& connection,
                                                                 const ExportSelection& selection);

// A byte-order mark, the nine titles, then one line per bookmark outside the trash (or per
// selected one), fields separated by `separator` ("," or ";"), lines ended by CR LF. Cells that a
// spreadsheet would run as a formula are defused with a leading apostrophe.
[[nodiscard]] std::expected<ExportText, db::DbError> export_csv(db::Connection& connection,
                                                                const ExportSelection& selection,
                                                                const records::CsvColumns& columns,
                                                                std::string_view separator);

// A CSV cell: an apostrophe before a text starting with = + - @ tab or CR, then quoted when it
// holds the separator, a line break or a quote, or starts or ends with a space.
[[nodiscard]] std::string csv_cell(std::string_view text, std::string_view separator);

// Why a text is not a library file this program can read.
enum class LibraryFileFault : std::uint8_t { not_json, not_ours, newer, damaged };

struct LibraryFileRefusal {
  LibraryFileFault fault = LibraryFileFault::damaged;
  // The file's version, for `newer`.
  std::uint32_t version = 0;
  // The reader's description, for `damaged`.
  std::string detail{};
  bool operator==(const LibraryFileRefusal&) const = default;
};

// Skips leading byte-order marks, recognises the file by its format word and a version that is
// a non-negative integer (0 and 1 are read, 2 and above are newer), then reads it whole.
[[nodiscard]] std::expected<records::JsonLibrary, LibraryFileRefusal> read_library_file(std::string_view text);

} // namespace tessalytack::transfer
