// The data folder at start: closed to other users, and cleared of what a kill during a copy or a
// restore left behind. The library-open thread, before each open of the library.
#pragma once

#include "base/clock.hpp"
#include "library_state/paths.hpp"

#include <cstddef>

namespace tessalytack::library_state {

// Sets the library's folder and the program's folders in it (backups, thumbs, offline) to 0700
// when they are this user's; a folder of another owner, a symbolic link and a missing folder are
// left as they are.
void keep_data_folders_private(const LibraryPaths& paths);

// Removes from the backups folder the files a killed copy leaves (transfer::is_partial_copy_name)
// and the restore's staging folder with what it holds, when they were last changed before
// `started`: what a copy or a restore of this run writes is newer. Links and entries of other
// names stay. Failures are ignored; what stays goes at a later start. Answers how many went.
std::size_t clear_copy_leftovers(const LibraryPaths& paths, UtcClockTime started);

} // namespace tessalytack::library_state
