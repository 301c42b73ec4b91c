// The reader view's page fetch and the offline copies of articles: saving one with its images,
// reading it back with the images inline, the totals, removals and showing the folder. The store
// work runs as library steps; image downloads and page fetches run with no lock held. Any thread
// of the task runtime; the reader's page fetch starts on any thread and answers later.
#pragma once

#include "commands/app.hpp"
#include "commands/body_answer.hpp"
#include "commands/command.hpp"
#include "commands/dispatch.hpp"
#include "commands/shell_port.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "offline/offline_store.hpp"
#include "records/offline_records.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::commands {

[[nodiscard]] error::CommandError error_from_offline(const offline::OfflineFailure& failure);

// Every failure of the fetch is a kind of the answer. Answers later: no thread waits for the page.
void fetch_reader_page(Done<records::ReaderPageOutcome> done, const App& app, std::string url);

// Fetches the article's images, stores the copy in place of any earlier one and tells the page
// that the bookmark changed.
[[nodiscard]] std::expected<records::OfflineCopy, error::CommandError>
save_offline_copy(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t bookmark_id,
                  records::OfflineArticle article);

// The copy with its images inline (the JSON form of records::OfflineCopyView), written as text in
// one go: it can be tens of megabytes. null when the bookmark has no usable copy.
[[nodiscard]] std::expected<AnswerText, error::CommandError>
get_offline_copy(std::shared_ptr<library_db::DbState> state, std::int64_t bookmark_id);

[[nodiscard]] BodyResult offline_stats(db::Connection& connection);
[[nodiscard]] BodyResult remove_offline_copy(db::Connection& connection, std::int64_t bookmark_id);
[[nodiscard]] BodyResult remove_all_offline_copies(db::Connection& connection);

// Creates the offline folder when missing and has the desktop open it.
[[nodiscard]] std::expected<void, error::CommandError> reveal_offline_folder(std::shared_ptr<library_db::DbState> state,
                                                                             std::shared_ptr<ShellPort> app);

} // namespace tessalytack::commands
