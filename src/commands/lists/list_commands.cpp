/*
 * Turns a bundle model into list text, and list text into a file, a preview or library changes.
 * The four bodies share no state: saving, previewing and applying each parse the text anew, so
 * none relies on an earlier call. Work is cut into steps given to run_step or with_library, and
 * TRY leaves the body at the first step that fails. In an import, the events that announce new
 * content and the follow-up work wait until the database step has succeeded.
 */
#include "commands/lists/list_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/ask_file.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "commands/transfer/export_commands.hpp"
#include "commands/transfer/import_commands.hpp"
#include "commands/with_library.hpp"
#include "feeds/feed_refresh.hpp"
#include "feeds/feed_store.hpp"
#include "library_db/settings.hpp"
#include "library_state/open_failure.hpp"
#include "shared_lists/list_bundle.hpp"
#include "shared_lists/list_file_name.hpp"
#include "shared_lists/list_format.hpp"
#include "shared_lists/list_library.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace tessalytack::commands {

namespace {

error::CommandError list_read_error_to_command_error(const shared_lists::ListReadError& error) {
  return error::invalid_request_error(shared_lists::list_read_error_message(error));
}

// The list read on the blocking pool; the reader's refusal as the error record.
std::expected<shared_lists::ListDocument, error::CommandError> read_list(const std::string& text) {
  // Capturing `text` by reference holds because run_step gives its result back before this
  // function returns.
  return run_step([&]() -> std::expected<shared_lists::ListDocument, error::CommandError> {
    auto document = shared_lists::parse_list(text);
    if (!document)
      return std::unexpected(list_read_error_to_command_error(document.error()));
    return std::move(*document);
  });
}

} // namespace

std::expected<records::BundleListResult, error::CommandError>
build_bundle_list(const App& app, std::shared_ptr<library_db::DbState> state, records::BundleModel model) {
  shared_lists::BundleInputs inputs;
  // A model without a feed item skips the whole feed step and leaves `inputs.feeds` empty.
  const bool wants_feeds = std::ranges::any_of(model.sections, [](const records::BundleSection& section) {
    return std::ranges::any_of(section.items, [](const records::BundleItem& item) {
      return std::holds_alternative<records::BundleItemFeed>(item);
    });
  });
  if (wants_feeds) {
    // The pointer may be null, as import_list also allows for, and is passed on as it is. Holding
    // the shared pointer here keeps the cache alive while the step uses the raw one.
    const auto cache = app.states().find<feeds::FeedCache>();
    const auto followed = TRY(run_step([&]() -> std::expected<std::vector<feeds::FeedSummary>, error::CommandError> {
      auto listed = feeds::list_feeds_with_state(*state, cache.get(), app.runtime().clock().utc_now());
      if (!listed)
        return std::unexpected(error_from_refresh(listed.error()));
      return std::move(*listed);
    }));
    // `title` wins over `feed_title`: with "News" and "Example Daily" the list gets "News",
    // without a `title` it gets "Example Daily", and with neither the field stays empty.
    for (const feeds::FeedSummary& feed : followed)
      inputs.feeds.push_back({feed.uid, feed.url, feed.title ? feed.title : feed.feed_title, feed.site_url});
  }
  inputs.generator = fmt::format("Tessaly Tack {}", library_state::kProgramVersion);
  inputs.date = values::format_local_time(app.runtime().clock().utc_now(), "%Y-%m-%d");
  return with_library(state, [&](db::Connection& connection) {
    // A setting that gives no value becomes an empty sort language instead of failing the build.
    inputs.sort_language = library_db::read_setting(connection, "sort_language").value_or("");
    return shared_lists::bundle_list_text(connection, model, inputs);
  });
}

std::expected<Json, error::CommandError> save_list(const App& app, std::shared_ptr<LastExport> last, std::string text,
                                                   std::string id, std::optional<std::string> name) {
  // The parsed document only proves that the text is a list and supplies the count; the file gets
  // `text` as it was received.
  const shared_lists::ListDocument document = TRY(read_list(text));
  // Links and feeds are counted together: 12 links and 3 feeds make 15.
  const auto count = static_cast<std::uint32_t>(document.links.size() + document.feeds.size());
  const SaveFileRequest request{.filter_name = "Tessaly list",
                                .extension = std::string(shared_lists::kListExtension),
                                .file_name = name ? shared_lists::list_file_name(*name)
                                                  : shared_lists::list_file_name_from_id(id)};
  const auto chosen =
      TRY(ask_for_file(app, [&](FileDialogs& dialogs) { return dialogs.choose_file_to_save(request); }));
  // A closed dialog is a normal answer, so the caller gets an outcome and not an error.
  if (!chosen)
    return Json{{"outcome", "cancelled"}};
  return write_chosen_file(*last, *chosen, text, count, transfer::Readers::by_umask);
}

std::expected<records::ListPreviewOutcome, error::CommandError> preview_list(std::shared_ptr<library_db::DbState> state,
                                                                             std::string text, std::string source) {
  // Two results are nested here: the outer one says whether the step ran, the inner one whether
  // the text is a list. TRY takes off only the outer one, so a refusal by the reader stays a value
  // and becomes a preview outcome below, where read_list would make it a command error.
  auto document =
      TRY(run_step([&]() -> std::expected<std::expected<shared_lists::ListDocument, shared_lists::ListReadError>,
                                          error::CommandError> { return shared_lists::parse_list(text); }));
  if (!document)
    return shared_lists::preview_refusal(document.error());
  return with_library(state,
                      [&](db::Connection& connection) -> std::expected<records::ListPreviewOutcome, db::DbError> {
                        return records::ListPreviewReady{
                            TRY(shared_lists::preview_list_against_library(connection, *document, source))};
                      });
}

std::expected<records::ImportListReport, error::CommandError> import_list(const App& app,
                                                                          std::shared_ptr<library_db::DbState> state,
                                                                          std::string text,
                                                                          records::ListImportOptions options) {
  // Only a new collection has a name to check. A name of blanks such as "   " trims to nothing and
  // is refused before the text is parsed or the library touched.
  if (const auto* named = std::get_if<records::ListCollectionNew>(&options.collection);
      named != nullptr && values::trim_white_space(named->name).empty())
    return std::unexpected(error::command_error_new(
        error::ErrorCode::invalid_request, error::ErrorDetail::empty_collection_name, "Enter a collection name"));
  const shared_lists::ListDocument document = TRY(read_list(text));
  const Emitter events = app.events();
  // Progress events go out from inside the library step, while the list is still being applied;
  // the result is known only when the step returns.
  const shared_lists::AppliedList applied = TRY(with_library(state, [&](db::Connection& connection) {
    return shared_lists::apply_list(connection, document, options, [&](std::uint32_t done, std::uint32_t total) {
      events.emit(events::EventName::import_progress, Json{{"done", done}, {"total", total}});
    });
  }));
  // Sent after every apply that succeeds, even one that added nothing; a failed apply has already
  // left through TRY.
  events.library_invalidated();
  if (applied.report.feeds_followed > 0) {
    // The list is applied by now, so a failure to keep the titles is logged and the import still
    // succeeds. Without a cache the titles are skipped. They are written before the feeds event
    // goes out, so that whoever reads the feeds on that event can find them.
    if (const auto cache = app.states().find<feeds::FeedCache>())
      if (auto kept = with_feed_cache(*cache,
                                      [&](db::Connection& connection) {
                                        return feeds::set_feed_title_if_missing(connection, applied.feed_titles);
                                      });
          !kept)
        diag("The names of a list's feeds were not kept: {}", kept.error().message);
    emit_feeds_changed(app, *state);
    schedule_feed_refresh(app, std::nullopt);
  }
  if (!applied.added.empty()) {
    // Both the registered starter and the function it holds can be absent. Either case is only
    // logged, because the links are already in the library.
    if (const auto previews = app.states().find<PreviewRefreshStarter>(); previews && previews->start)
      previews->start(applied.added, 1);
    else
      diag("The previews of a list's links were not started: no preview refresh is available");
  }
  return applied.report;
}

} // namespace tessalytack::commands
