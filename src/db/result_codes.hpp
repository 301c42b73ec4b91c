// The SQLite result codes the program tells apart, by SQLite's own numbers, so that code above
// the wrapper branches on DbError codes without including <sqlite3.h> (db/result_codes.cpp checks
// each against it). Any thread.
#pragma once

namespace tessalytack::db::result_code {

// Primary codes, compared with DbError::primary_code().
inline constexpr int ok = 0;
inline constexpr int busy = 5;
inline constexpr int locked = 6;
inline constexpr int read_only = 8;
inline constexpr int corrupt = 11;
inline constexpr int full = 13;
inline constexpr int constraint = 19;
inline constexpr int not_a_database = 26;

// Extended codes, compared with DbError::code.
inline constexpr int constraint_foreign_key = constraint | (3 << 8);
inline constexpr int constraint_primary_key = constraint | (6 << 8);
inline constexpr int constraint_unique = constraint | (8 << 8);

} // namespace tessalytack::db::result_code
