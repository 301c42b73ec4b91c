/*
 * Compares the hand-written constants with SQLite's macros at compile time, so a differing number
 * stops the build. Extended codes carry a subtype above the low byte: 19 | (8 << 8) is 2067.
 */
#include "db/result_codes.hpp"

#include <sqlite3.h>

namespace tessalytack::db::result_code {

static_assert(ok == SQLITE_OK && busy == SQLITE_BUSY && locked == SQLITE_LOCKED && read_only == SQLITE_READONLY &&
              corrupt == SQLITE_CORRUPT && full == SQLITE_FULL && constraint == SQLITE_CONSTRAINT &&
              not_a_database == SQLITE_NOTADB);
static_assert(constraint_foreign_key == SQLITE_CONSTRAINT_FOREIGNKEY &&
              constraint_primary_key == SQLITE_CONSTRAINT_PRIMARYKEY && constraint_unique == SQLITE_CONSTRAINT_UNIQUE);

} // namespace tessalytack::db::result_code
