// Words of one or two characters, which the full-text index cannot match, looked for in a copy of
// every bookmark's searchable texts kept in memory, instead of a scan that tests every row in SQL.
// The copy is kept on the connection (the rule of db::remembered_value): after writes of this
// connection only the bookmarks its upkeep triggers saw written are read again; after another
// connection's commit, or very many writes, all of it, through a read-only connection of its own
// on the same file where that one sees what the connection sees. The connection's thread, with
// the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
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

// Whether the copy was ever read on this connection (it may be due for an update).
[[nodiscard]] bool short_words_kept(db::Connection& connection);
// Reads the copy, or brings it up to date, ahead of the first short word.
[[nodiscard]] std::expected<void, db::DbError> prepare_short_words(db::Connection& connection);

} // namespace tessalytack::library
