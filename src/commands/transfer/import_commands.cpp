#include "commands/transfer/import_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/with_library.hpp"

#include <chrono>

namespace tessalytack::commands {

Json import_report_json(const transfer::BookmarkImportReport& report) {
  Json skipped = Json::array();
  for (const auto& entry : report.skipped)
    skipped.push_back(Json{{"address", entry.address}, {"reason", transfer::skip_reason_text(entry.reason)}});
  return Json{{"added", report.added},         {"existing", report.existing},       {"in_trash", report.in_trash},
              {"not_web", report.not_web},     {"invalid", report.invalid},         {"repeated", report.repeated},
              {"skipped", std::move(skipped)}, {"collections", report.collections}, {"tags", report.tags}};
}

std::expected<Json, error::CommandError> import_html_bookmarks(const App& app,
                                                               std::shared_ptr<library_db::DbState> state,
                                                               std::string html_content, bool to_inbox) {
  const transfer::BookmarkFile file = TRY(run_step([&]() -> std::expected<transfer::BookmarkFile, error::CommandError> {
    return transfer::parse_bookmark_file(html_content, app.runtime().clock().utc_now());
  }));
  const Emitter events = app.events();
  const transfer::BookmarkImportReport report = TRY(with_library(state, [&](db::Connection& connection) {
    return transfer::import_links(
        connection, file, to_inbox, app.runtime().clock().utc_now(), [&](std::uint32_t done, std::uint32_t total) {
          events.emit(events::EventName::import_progress, Json{{"done", done}, {"total", total}});
        });
  }));
  events.library_invalidated();
  if (!report.ids.empty()) {
    if (const auto previews = app.states().find<PreviewRefreshStarter>(); previews && previews->start)
      previews->start(report.ids, 1);
    else
      diag("The previews of the imported links were not started: no preview refresh is available");
  }
  return import_report_json(report);
}

} // namespace tessalytack::commands
