/*
 * Passes status, retry and quit requests on to the library or the app, with no error path of its
 * own.
 */
#include "commands/library/library_commands.hpp"

namespace tessalytack::commands {

std::expected<library_state::LibraryStatus, error::CommandError>
get_library_status(std::shared_ptr<library_state::Library> library) {
  return library->status();
}

std::expected<void, error::CommandError> retry_library(const App& app,
                                                       std::shared_ptr<library_open::LibraryOpen> library) {
  (void)library->retry(app.sink());
  // Success even if no open was started, since retry's result is dropped above.
  return {};
}

std::expected<void, error::CommandError> quit_app(const App& app) {
  app.exit(0);
  return {};
}

} // namespace tessalytack::commands
