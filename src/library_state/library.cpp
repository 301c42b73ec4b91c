/*
 * Hands out the opening status as copies taken under one mutex, so callers hold no lock while they
 * use it.
 */
#include "library_state/library.hpp"

namespace tessalytack::library_state {

std::shared_ptr<Library> Library::make(LibraryPaths paths) {
  return std::shared_ptr<Library>(new Library(std::move(paths)));
}

LibraryStatus Library::status() const {
  const std::lock_guard lock(status_mutex_);
  return status_;
}

void Library::set_status(LibraryStatus status) {
  const std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

bool Library::begin_reopen() {
  const std::lock_guard lock(status_mutex_);
  // Test and change share one lock, so of two threads retrying a failure only one gets true.
  if (!std::holds_alternative<OpenFailure>(status_))
    return false;
  status_ = StatusOpening{};
  return true;
}

} // namespace tessalytack::library_state
