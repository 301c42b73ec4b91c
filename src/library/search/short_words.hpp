// Words of one or two characters, which the full-text index cannot match, looked for in a copy of
// every bookmark's searchable texts kept in memory, instead of a scan that tests every row in SQL.
// The copy is kept on the connection (the rule of db::remembered_value): after writes of this
// connection only the bookmarks its upkeep triggers saw written are read again; after another
// connection's commit, or very many writes, all of it, through a read-only connection of its own
// on the same file where that one sees what the connection sees. The connection's thread, with
// the connection lock held, unless said.
#pragma once

#include "db/connection.hpp"
#include "library_db/db_state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tessalytack::library {

// The ids, ascending, of the bookmarks (trashed ones too) whose title, address, domain,
// description or notes hold `word` by the rule of zq_contains, or that have a tag whose name holds
// it. Nothing when the word can only be matched by folding every value, or when a stored text is
// not UTF-8: the caller then leaves the word to SQL, which answers (or fails) as it always did.
[[nodiscard]] std::expected<std::optional<std::vector<std::int64_t>>, db::DbError>
short_word_ids(db::Connection& connection, std::string_view word);

// Whether the copy was ever read on this connection, or is being read (it may be due for an
// update).
[[nodiscard]] bool short_words_kept(db::Connection& connection);

// Where a read ahead hands its work: it runs once a thread takes it, or never.
using RunElsewhere = std::function<void(std::move_only_function<void()>)>;
// The blocking pool of the runtime whose thread calls this; without one, nowhere (whoever needs
// the copy first then reads it all).
[[nodiscard]] RunElsewhere blocking_pool_here();

// Where no reader beside the connection would see what the connection sees: the copy is read
// on the connection at once, or left to whoever needs it first.
enum class WithoutReader { read_here, leave };

// Begins reading the copy on a reader of its own beside the connection, as the library stands
// now, handing the read to `run`; the connection is free meanwhile. The first short word takes
// the copy in: it reads it itself if `run` has not begun, else waits for the rest, and reads
// again the bookmarks written since the read began. Nothing when the copy is kept or being read,
// or inside a transaction.
[[nodiscard]] std::expected<void, db::DbError>
read_short_words_ahead(db::Connection& connection, const RunElsewhere& run,
                       WithoutReader without_reader = WithoutReader::read_here);
// Queues a step on the state's executor that begins the read ahead over the blocking pool; the
// step is not a use of the library that the idle release counts.
void read_short_words_ahead(const std::shared_ptr<library_db::DbState>& state);

} // namespace tessalytack::library
