/*
 * Exports the whole library or a selection of bookmarks to a file the user picks. `export_library`
 * asks for the place first, then reads the library into text under its connection, and
 * `write_chosen_file` writes that text with no library access. A cancelled dialog and a failed
 * write are ordinary answers told apart by `outcome`, while a bad request or a library failure
 * comes back as an error. The path of the last successful export is kept in `LastExport`, behind
 * its lock.
 */
#include "commands/export_commands.hpp"

#include "base/try.hpp"
#include "commands/ask_file.hpp"
#include "commands/with_library.hpp"
#include "library_state/open_failure.hpp"
#include "transfer/library_export.hpp"
#include "transfer/write_text_file.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <clocale>
#include <langinfo.h>
#include <locale.h>

namespace tessalytack::commands {

namespace {

// The word serves as the file's extension and, in capitals, as the name of the dialog's filter. A
// value outside the listed formats falls through to json, as it does in `export_library`.
std::string_view format_word(records::ExportFormat format) {
  switch (format) {
  case records::ExportFormat::html:
    return "html";
  case records::ExportFormat::json:
    return "json";
  case records::ExportFormat::csv:
    return "csv";
  }
  return "json";
}

// Shifts ASCII letters by 32, so `h` (104) becomes `H` (72); other bytes stay, whatever the
// locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

} // namespace

std::string export_file_name(records::ExportFormat format, bool selection, std::chrono::system_clock::time_point now) {
  return fmt::format("tessaly-tack-{}{}.{}", selection ? "selected-" : "", values::format_local_time(now, "%Y-%m-%d"),
                     format_word(format));
}

// Where the comma is the decimal sign, spreadsheets split columns at the semicolon. The user's
// numeric locale is opened as an object of its own, so the program's global locale stays as it is.
std::string csv_separator_from_locale() {
  const locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (numeric == static_cast<locale_t>(nullptr))
    return ",";
  // The text belongs to the locale object, so it is compared before `freelocale`.
  const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
  const bool comma = radix != nullptr && std::string_view(radix) == ",";
  freelocale(numeric);
  return comma ? ";" : ",";
}

std::expected<Json, error::CommandError> write_chosen_file(LastExport& last, const std::filesystem::path& chosen,
                                                           std::string_view text, std::uint32_t count) {
  const std::string file_name = library_state::path_text(chosen.filename());
  // The outer error ends the command through TRY; the inner one is the write's own failure, kept
  // as a value to become a `failed` answer.
  const auto written = TRY(run_step([&]() -> std::expected<std::expected<void, IoError>, error::CommandError> {
    return transfer::write_text_file(chosen, text);
  }));
  if (!written) {
    // Indexed by the number of the problem's enumerator, so the order here must follow that enum,
    // and a new enumerator needs its word here.
    constexpr const char* kProblems[] = {"disk_full", "no_permission", "in_use", "other"};
    return Json{{"outcome", "failed"},
                {"file_name", file_name},
                {"folder", library_state::path_text(chosen.parent_path())},
                {"problem", kProblems[static_cast<int>(transfer::export_problem(written.error()))]},
                {"detail", written.error().describe()}};
  }
  // Reached after a successful write alone: a failed export leaves the earlier path remembered.
  auto remembered = last.last.lock();
  if (!remembered)
    return std::unexpected(error::error_from_poisoned_lock(remembered.error()));
  **remembered = chosen;
  return Json{{"outcome", "saved"}, {"file_name", file_name}, {"count", count}};
}

std::expected<Json, error::CommandError> export_library(const App& app, std::shared_ptr<library_db::DbState> state,
                                                        std::shared_ptr<LastExport> last, records::ExportFormat format,
                                                        std::optional<records::CsvColumns> columns,
                                                        std::optional<std::vector<std::int64_t>> ids) {
  // Checked before the dialog opens, so nobody picks a place for an export that cannot be made;
  // `*columns` below relies on it.
  if (format == records::ExportFormat::csv && !columns)
    return std::unexpected(error::invalid_request_error("CSV needs column titles"));
  // A list of ids counts as a selection for the name even when it is empty; only a missing list
  // means the whole library.
  const SaveFileRequest request{.filter_name = upper(format_word(format)),
                                .extension = std::string(format_word(format)),
                                .file_name =
                                    export_file_name(format, ids.has_value(), std::chrono::system_clock::now())};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  if (!chosen)
    return Json{{"outcome", "cancelled"}};
  const std::string separator = csv_separator_from_locale();
  const transfer::ExportText file = TRY(with_library(state, [&](db::Connection& connection) {
    switch (format) {
    case records::ExportFormat::html:
      return transfer::export_html(connection, ids);
    case records::ExportFormat::csv:
      return transfer::export_csv(connection, ids, *columns, separator);
    case records::ExportFormat::json:
      break;
    }
    return transfer::export_json(connection, ids, std::chrono::system_clock::now());
  }));
  return write_chosen_file(*last, *chosen, file.text, file.count);
}

} // namespace tessalytack::commands
