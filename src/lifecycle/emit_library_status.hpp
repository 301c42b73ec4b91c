// Storing and announcing the library's status: the one way the status changes once the program
// runs, so that what the page reads with get_library_status and what it heard agree. Any thread.
#pragma once

#include "events/event_sink.hpp"
#include "library_state/library.hpp"

namespace tessalytack::lifecycle {

// Stores the status as the library's current one, then sends it to the page as `library-status`.
void emit_library_status(library_state::Library& library, events::EventSink& events,
                         library_state::LibraryStatus status);

} // namespace tessalytack::lifecycle
