/*
 * Parses bookmark text in one step and adds its links to the library in another. One route does
 * both in a single command. The other stores the parsed file behind a shared pointer to const in
 * PickedImportFile, answers its counts, and lets a later command import from that pointer. Both
 * end in the same import helper, which reports progress, tells the views to reload and hands the
 * new ids to the preview run.
 */
#include "commands/transfer/import_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/with_library.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace tessalytack::commands {

namespace {

Json skipped_json(const std::vector<transfer::SkippedAddress>& entries) {
  // Begun as an explicit array so that a list with no entries is answered as [] and not as null.
  Json skipped = Json::array();
  for (const auto& entry : entries)
    skipped.push_back(Json{{"address", entry.address}, {"reason", transfer::skip_reason_text(entry.reason)}});
  return skipped;
}

// Takes the text, which is let go once read.
std::expected<transfer::BookmarkFile, error::CommandError> read_bookmark_file(const App& app, std::string text) {
  // Capturing by reference holds because run_step hands back the step's result before this
  // function, and so `text`, ends.
  return run_step([&]() -> std::expected<transfer::BookmarkFile, error::CommandError> {
    return transfer::parse_bookmark_text(std::move(text), app.runtime().clock().utc_now());
  });
}

std::expected<Json, error::CommandError> import_bookmark_file(const App& app,
                                                              const std::shared_ptr<library_db::DbState>& state,
                                                              const transfer::BookmarkFile& file, bool to_inbox) {
  const Emitter events = app.events();
  const transfer::BookmarkImportReport report = TRY(with_library(state, [&](db::Connection& connection) {
    return transfer::import_links(
        connection, file, to_inbox, app.runtime().clock().utc_now(), [&](std::uint32_t done, std::uint32_t total) {
          events.emit(events::EventName::import_progress, Json{{"done", done}, {"total", total}});
        });
  }));
  // A failed import has already returned through TRY, so neither the reload nor the previews
  // follow it.
  events.library_invalidated();
  if (!report.ids.empty()) {
    // The links are in the library by now, so a missing starter is noted and the import still
    // succeeds. `start` is tested too, as calling an empty std::function throws.
    if (const auto previews = app.states().find<PreviewRefreshStarter>(); previews && previews->start)
      previews->start(report.ids, 1);
    else
      diag("The previews of the imported links were not started: no preview refresh is available");
  }
  return import_report_json(report);
}

// Keeps the file for the import and answers its preview.
std::expected<Json, error::CommandError> keep_for_import(PickedImportFile& picked, transfer::BookmarkFile file) {
  // Counted before the file is moved into the slot below, after which `file` can no longer be
  // read.
  const transfer::BookmarkFileSummary summary = transfer::summarise_bookmark_file(file);
  {
    // Replacing the pointer does not disturb an import still running on the earlier file, which
    // owns a share of it.
    auto held = picked.bookmarks.lock();
    if (!held)
      return std::unexpected(error::error_from_poisoned_lock(held.error()));
    **held = std::make_shared<const transfer::BookmarkFile>(std::move(file));
  }
  return Json{{"outcome", "read"},
              {"links", summary.links},
              {"folders", summary.folders},
              {"not_web", summary.skips.not_web},
              {"invalid", summary.skips.invalid},
              {"repeated", summary.skips.repeated},
              {"skipped", skipped_json(summary.skips.listed)}};
}

} // namespace

// The ids of the new bookmarks are left out; import_bookmark_file passes them to the preview run
// instead.
Json import_report_json(const transfer::BookmarkImportReport& report) {
  return Json{{"added", report.added},
              {"existing", report.existing},
              {"in_trash", report.in_trash},
              {"not_web", report.not_web},
              {"invalid", report.invalid},
              {"repeated", report.repeated},
              {"skipped", skipped_json(report.skipped)},
              {"collections", report.collections},
              {"tags", report.tags}};
}

std::expected<Json, error::CommandError> import_html_bookmarks(const App& app,
                                                               std::shared_ptr<library_db::DbState> state,
                                                               std::string html_content, bool to_inbox) {
  const transfer::BookmarkFile file = TRY(read_bookmark_file(app, std::move(html_content)));
  return import_bookmark_file(app, state, file, to_inbox);
}

std::expected<Json, error::CommandError>
preview_picked_bookmarks(const App& app, std::shared_ptr<PickedImportFile> picked, std::uint64_t cap) {
  std::optional<std::string> text = TRY(read_picked_text(*picked, cap));
  if (!text)
    return Json{{"outcome", "too_big"}};
  transfer::BookmarkFile file = TRY(read_bookmark_file(app, std::move(*text)));
  return keep_for_import(*picked, std::move(file));
}

std::expected<Json, error::CommandError>
preview_html_bookmarks(const App& app, std::shared_ptr<PickedImportFile> picked, std::string html_content) {
  transfer::BookmarkFile file = TRY(read_bookmark_file(app, std::move(html_content)));
  return keep_for_import(*picked, std::move(file));
}

std::expected<Json, error::CommandError> import_previewed_bookmarks(const App& app,
                                                                    std::shared_ptr<library_db::DbState> state,
                                                                    std::shared_ptr<PickedImportFile> picked,
                                                                    bool to_inbox) {
  // Copied out under the lock and used after it is released, so a long import does not block
  // another pick or preview.
  std::shared_ptr<const transfer::BookmarkFile> file;
  {
    auto held = picked->bookmarks.lock();
    if (!held)
      return std::unexpected(error::error_from_poisoned_lock(held.error()));
    file = **held;
  }
  if (!file)
    return std::unexpected(error::invalid_request_error("No bookmark file is read"));
  // An error returns here, ahead of the reset, which keeps the file for another try. The reset
  // compares pointers, not contents: if B was previewed while A was being imported, the slot holds
  // B and B stays.
  Json report = TRY(import_bookmark_file(app, state, *file, to_inbox));
  // Done with: let it go unless another preview has replaced it meanwhile.
  if (auto held = picked->bookmarks.lock(); held && **held == file)
    (*held)->reset();
  return report;
}

} // namespace tessalytack::commands
