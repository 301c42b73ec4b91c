// The undo journal: the recent undoable changes, newest at the back, and the number the next
// entry gets. Kept in DbState behind its own lock, taken only after `conn`.
#pragma once

#include <cstdint>
#include <deque>

namespace tessalytack::library {

// One undoable change; the undo work gives it its before and after rows.
struct UndoEntry {};

struct UndoJournal {
  std::deque<UndoEntry> entries;
  std::uint64_t number = 0;
};

} // namespace tessalytack::library
