#include "desktop/main_loop.hpp"

#include <glib.h>

#include <cassert>
#include <deque>
#include <mutex>
#include <thread>

namespace tessalytack::desktop {
namespace {

struct MainQueue {
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<std::move_only_function<void()>> work;
  bool drain_scheduled = false;
  bool closed = false;
};

MainQueue& queue() {
  // Never destroyed: threads may still post while the process exits.
  static MainQueue* instance = new MainQueue;
  return *instance;
}

// Closures that can no longer run are kept, not destroyed: destroying one on a worker thread
// while the process exits would drop GObject references away from the main thread.
void abandon(std::move_only_function<void()> work) { new std::move_only_function<void()>(std::move(work)); }

// Runs everything queued so far, in order. One drain is scheduled at a time, so closures never
// overtake each other, whatever GLib does with several idle sources of one priority.
gboolean drain(gpointer) {
  MainQueue& q = queue();
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    q.drain_scheduled = false;
    if (q.closed)
      return G_SOURCE_REMOVE;
    batch.swap(q.work);
  }
  for (auto& work : batch)
    work();
  return G_SOURCE_REMOVE;
}

} // namespace

void post_to_main(std::move_only_function<void()> work) {
  MainQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.closed) {
    abandon(std::move(work));
    return;
  }
  q.work.push_back(std::move(work));
  if (!q.drain_scheduled) {
    q.drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void close_main_queue() {
  assert(on_main_thread());
  MainQueue& q = queue();
  std::deque<std::move_only_function<void()>> left;
  {
    std::lock_guard lock(q.mutex);
    q.closed = true;
    left.swap(q.work);
  }
  for (auto& work : left)
    abandon(std::move(work));
}

namespace {
std::thread::id main_thread_id;
} // namespace

void claim_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

} // namespace tessalytack::desktop
