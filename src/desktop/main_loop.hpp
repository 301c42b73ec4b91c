// The one hop from any thread to the GTK main loop: closures posted here run on the main thread,
// one after another, in the order they were posted.
#pragma once

#include <functional>

namespace tessalytack::desktop {

// Any thread. After close_main_queue() the closure is never run.
void post_to_main(std::move_only_function<void()> work);

// Main thread, once the main loop has ended: drops what is still queued and everything posted later.
void close_main_queue();

// Marks the calling thread as the one that runs the GTK main loop; called first thing.
void claim_main_thread();

// Whether the caller runs on the thread that claimed the main loop.
[[nodiscard]] bool on_main_thread();

} // namespace tessalytack::desktop
