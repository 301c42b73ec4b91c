/*
 * Moves followed feeds between the library and OPML text in a chain of blocking steps, where each
 * TRY ends the command at the first error. An import parses the text, writes the feeds to the
 * library, hands their titles to the feed cache and only then announces the list and starts a
 * refresh. An export reads the list, asks for a path and writes the file. The library step ends
 * before the cache step begins, so the two locks are not held together.
 */
#include "commands/feeds/opml_commands.hpp"

#include "commands/ask_file.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "commands/with_library.hpp"
#include "feeds/feed_refresh.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/opml.hpp"
#include "library_state/open_failure.hpp"
#include "transfer/write_text_file.hpp"

#include <chrono>

namespace tessalytack::commands {

std::expected<feeds::OpmlImportReport, error::CommandError>
import_opml(const App& app, std::shared_ptr<library_db::DbState> state, std::string content) {
  const auto outlines = TRY(run_step([&]() -> std::expected<std::vector<feeds::OpmlOutline>, error::CommandError> {
    // The size is checked before parsing, so an oversized text costs no parse; a text of exactly
    // kMaxOpmlBytes still passes.
    if (content.size() > feeds::kMaxOpmlBytes)
      return std::unexpected(error::invalid_request_error(feeds::kOpmlTooLarge));
    auto read = feeds::parse_opml(content);
    if (!read)
      return std::unexpected(error::invalid_request_error(feeds::kNotOpml));
    return std::move(*read);
  }));
  const Emitter events = app.events();
  // The feeds are fetched by the program's refresher, so they are held to the addresses it admits.
  const auto refresher = app.states().find<feeds::FeedRefresher>();
  // With no refresher registered the filter falls back to net::is_public_ip, so the import is
  // never unfiltered.
  const net::AddressFilter filter = refresher ? refresher->limits().address_filter : net::is_public_ip;
  const feeds::OpmlImported imported = TRY(with_library(state, [&](db::Connection& connection) {
    return feeds::import_opml_feeds(
        connection, outlines,
        [&](std::uint32_t done, std::uint32_t total) {
          // Progress is emitted from inside the library step, so the sink is called before that
          // step has given its result.
          events.emit(events::EventName::import_progress, Json{{"done", done}, {"total", total}});
        },
        filter);
  }));
  // Without a registered cache the titles are skipped and the import still succeeds.
  if (const auto cache = app.states().find<feeds::FeedCache>())
    TRY(with_feed_cache(*cache, [&](db::Connection& connection) {
      return feeds::set_feed_title_if_missing(connection, imported.titles);
    }));
  emit_feeds_changed(app, *state);
  schedule_feed_refresh(app, std::nullopt);
  return imported.report;
}

std::expected<feeds::OpmlExportOutcome, error::CommandError> export_opml(const App& app,
                                                                         std::shared_ptr<library_db::DbState> state) {
  // The cache may be absent; the listing then gets a null pointer.
  const auto cache = app.states().find<feeds::FeedCache>();
  const std::vector<feeds::FeedSummary> feeds =
      TRY(run_step([&]() -> std::expected<std::vector<feeds::FeedSummary>, error::CommandError> {
        auto listed = feeds::list_feeds_with_state(*state, cache.get(), app.runtime().clock().utc_now());
        if (!listed)
          return std::unexpected(error_from_refresh(listed.error()));
        return std::move(*listed);
      }));
  // The rows are fixed before the dialog opens, so a feed followed while it is open is neither
  // written nor counted.
  const std::vector<feeds::OpmlRow> rows = feeds::opml_rows(feeds);
  const SaveFileRequest request{.filter_name = "OPML",
                                .extension = "opml",
                                .file_name = feeds::opml_file_name(app.runtime().clock().utc_now()),
                                .more_extensions = {"xml"}};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  // Closing the dialog is a successful answer of its own kind; only a failure of the dialog itself
  // leaves through the TRY above.
  if (!chosen)
    return feeds::OpmlCancelled{};
  // The answer carries just the last part of the path, or an empty text when the path has none.
  const std::string file_name = chosen->has_filename() ? library_state::path_text(chosen->filename()) : "";
  TRY(run_step([&]() -> std::expected<void, error::CommandError> {
    const std::string document = feeds::build_opml_document(rows, app.runtime().clock().utc_now());
    if (auto written = transfer::write_text_file(*chosen, document, transfer::Readers::owner); !written)
      return std::unexpected(
          error::command_error_new(error::ErrorCode::internal, std::nullopt, written.error().describe()));
    return {};
  }));
  return feeds::OpmlSaved{.file_name = file_name, .count = static_cast<std::uint32_t>(rows.size())};
}

} // namespace tessalytack::commands
