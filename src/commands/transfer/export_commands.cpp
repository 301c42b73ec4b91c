/*
 * Exports the library, or a selection of it, to a file chosen in a dialog. JSON is streamed into a
 * temporary file while the library is locked; HTML and CSV are built as text under the lock and
 * written after it. Both ways end in chosen_file_outcome, which turns a write problem into a
 * "failed" answer and remembers the file after a success.
 */
#include "commands/transfer/export_commands.hpp"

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
#include <variant>

namespace tessalytack::commands {

namespace {

std::string_view format_word(records::ExportFormat format) {
  switch (format) {
  case records::ExportFormat::html:
    return "html";
  case records::ExportFormat::json:
    return "json";
  case records::ExportFormat::csv:
    return "csv";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new format lacks its case.
  return "json";
}

// Changes ASCII letters only and doesn't depend on the locale: 'c' is 99, and 99 - 32 = 67 is 'C'.
// Other bytes pass unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

} // namespace

// A CSV of selected entries is named "tessaly-tack-selected-YYYY-MM-DD.csv"; without a selection
// the "selected-" part is missing. The date is local.
std::string export_file_name(records::ExportFormat format, bool selection, std::chrono::system_clock::time_point now) {
  return fmt::format("tessaly-tack-{}{}.{}", selection ? "selected-" : "", values::format_local_time(now, "%Y-%m-%d"),
                     format_word(format));
}

// Where the decimal sign is a comma, a number such as 1,5 would split into two fields, so ";"
// separates them there; otherwise "," does. The number locale of the environment is opened as its
// own object, leaving the process's locale untouched. If it can't be opened, the answer is ",".
std::string csv_separator_from_locale() {
  const locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (numeric == static_cast<locale_t>(nullptr))
    return ",";
  // The text belongs to the locale object, so it is compared before that object is freed.
  const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
  const bool comma = radix != nullptr && std::string_view(radix) == ",";
  freelocale(numeric);
  return comma ? ";" : ",";
}

namespace {

// "saved" with the file remembered as the last export, or "failed" with the problem.
std::expected<Json, error::CommandError> chosen_file_outcome(LastExport& last, const std::filesystem::path& chosen,
                                                             const std::expected<void, IoError>& written,
                                                             std::uint32_t count) {
  const std::string file_name = library_state::path_text(chosen.filename());
  if (!written) {
    // Indexed by the value of transfer::export_problem's result, so the order must match that
    // enumeration, and a new enumerator needs its word here.
    constexpr const char* kProblems[] = {"disk_full", "no_permission", "in_use", "other"};
    return Json{{"outcome", "failed"},
                {"file_name", file_name},
                {"folder", library_state::path_text(chosen.parent_path())},
                {"problem", kProblems[static_cast<int>(transfer::export_problem(written.error()))]},
                {"detail", written.error().describe()}};
  }
  // Only a successful write gets here; after a failure the last export stays the earlier file.
  auto remembered = last.last.lock();
  if (!remembered)
    return std::unexpected(error::error_from_poisoned_lock(remembered.error()));
  **remembered = chosen;
  return Json{{"outcome", "saved"}, {"file_name", file_name}, {"count", count}};
}

// A JSON library file written into the chosen file's temporary file as it is made.
struct StreamedFile {
  transfer::PendingFile file;
  std::uint32_t count = 0;
};

// The library file goes to the temporary file part by part with the library locked, so that no
// copy of the whole text is ever made; the flush to the device and the rename come after the
// lock is released. A database failure leaves nothing behind.
std::expected<Json, error::CommandError> export_json_file(std::shared_ptr<library_db::DbState> state, LastExport& last,
                                                          const std::filesystem::path& chosen,
                                                          const transfer::ExportSelection& ids, values::UtcTime now) {
  using Streamed = std::expected<StreamedFile, IoError>;
  // Two kinds of failure stay apart: a database error leaves with_library as the command's error,
  // while a file error is carried inside the value and becomes the "failed" outcome.
  auto streamed =
      TRY(with_library(std::move(state), [&](db::Connection& connection) -> std::expected<Streamed, db::DbError> {
        auto file = transfer::PendingFile::create(chosen, transfer::chosen_file_options(transfer::Readers::owner));
        if (!file)
          return Streamed(std::unexpected(std::move(file.error())));
        // Each part goes straight to the temporary file. A failed write comes back through the
        // same error variant as a database failure, so the two are separated below.
        const auto count =
            transfer::write_json_export(connection, ids, now, [&](std::string_view part) { return file->write(part); });
        if (!count) {
          if (const auto* failed = std::get_if<db::DbError>(&count.error()))
            return std::unexpected(*failed);
          return Streamed(std::unexpected(std::get<IoError>(count.error())));
        }
        // The open file is moved out together with its count, so that it can be finished once
        // with_library has returned.
        return StreamedFile{std::move(*file), *count};
      }));
  if (!streamed)
    return chosen_file_outcome(last, chosen, std::unexpected(streamed.error()), 0);
  // Until this succeeds the export isn't in place under the chosen name, so the outcome is taken
  // from its result.
  const auto finished = TRY(run_step(
      [&]() -> std::expected<std::expected<void, IoError>, error::CommandError> { return streamed->file.finish(); }));
  return chosen_file_outcome(last, chosen, finished, streamed->count);
}

} // namespace

std::expected<Json, error::CommandError> write_chosen_file(LastExport& last, const std::filesystem::path& chosen,
                                                           std::string_view text, std::uint32_t count,
                                                           transfer::Readers readers) {
  const auto written = TRY(run_step([&]() -> std::expected<std::expected<void, IoError>, error::CommandError> {
    return transfer::write_text_file(chosen, text, readers);
  }));
  return chosen_file_outcome(last, chosen, written, count);
}

std::expected<Json, error::CommandError> export_library(const App& app, std::shared_ptr<library_db::DbState> state,
                                                        std::shared_ptr<LastExport> last, records::ExportFormat format,
                                                        std::optional<records::CsvColumns> columns,
                                                        std::optional<std::vector<std::int64_t>> ids) {
  // Checked before the dialog opens, so nobody chooses a file in vain; the dereference of
  // `columns` further down relies on it.
  if (format == records::ExportFormat::csv && !columns)
    return std::unexpected(error::invalid_request_error("CSV needs column titles"));
  // The presence of `ids` decides the name: an empty list still counts as a selection, and only no
  // list at all means the whole library.
  const SaveFileRequest request{.filter_name = upper(format_word(format)),
                                .extension = std::string(format_word(format)),
                                .file_name =
                                    export_file_name(format, ids.has_value(), app.runtime().clock().utc_now())};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  if (!chosen)
    return Json{{"outcome", "cancelled"}};
  const std::string separator = csv_separator_from_locale();
  if (format == records::ExportFormat::json)
    return export_json_file(std::move(state), *last, *chosen, ids, app.runtime().clock().utc_now());
  // The text and its count are complete when the library is released, so a slow disk doesn't keep
  // the library locked during the write.
  const transfer::ExportText file = TRY(with_library(state, [&](db::Connection& connection) {
    if (format == records::ExportFormat::csv)
      return transfer::export_csv(connection, ids, *columns, separator);
    return transfer::export_html(connection, ids);
  }));
  return write_chosen_file(*last, *chosen, file.text, file.count, transfer::Readers::owner);
}

} // namespace tessalytack::commands
