// The library state: where the library is and how its opening went. Made once at start-up,
// before the file is opened, and shared; it holds no connection. Any thread.
#pragma once

#include "library_state/library_status.hpp"
#include "library_state/paths.hpp"

#include <memory>
#include <mutex>

namespace tessalytack::library_state {

class Library {
public:
  // Starts in the opening state.
  [[nodiscard]] static std::shared_ptr<Library> make(LibraryPaths paths);

  const LibraryPaths& paths() const { return paths_; }

  [[nodiscard]] LibraryStatus status() const;
  void set_status(LibraryStatus status);
  // Moves a failed status back to opening in one step and gives true; leaves opening and ready
  // alone and gives false, so that only one open runs at a time.
  [[nodiscard]] bool begin_reopen();

private:
  explicit Library(LibraryPaths paths) : paths_(std::move(paths)) {}

  // Constant after construction.
  const LibraryPaths paths_;

  mutable std::mutex status_mutex_;
  LibraryStatus status_{StatusOpening{}}; // guarded by status_mutex_
};

} // namespace tessalytack::library_state
