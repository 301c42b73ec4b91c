// The failure of an SQL step on the library connection, as SQLite reported it.
// Any thread.
#pragma once

#include <string>

namespace tessalytack::sorting {

struct SqliteFailure {
  int code = 0; // the extended result code
  std::string message;
};

} // namespace tessalytack::sorting
