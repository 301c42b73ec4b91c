/*
 * Converts a status to JSON, stores it, then emits it.
 */
#include "lifecycle/emit_library_status.hpp"

#include "records/json_form.hpp"

namespace tessalytack::lifecycle {

void emit_library_status(library_state::Library& library, events::EventSink& events,
                         library_state::LibraryStatus status) {
  // Built first, because the next line moves the status away.
  events::Json payload = records::to_json(status);
  library.set_status(std::move(status));
  events.emit(events::EventName::library_status, std::move(payload));
}

} // namespace tessalytack::lifecycle
