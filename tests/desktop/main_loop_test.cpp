// post_to_main: closures from many threads run on the main loop, each thread's in its own order.
#include "desktop/main_loop.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <thread>
#include <vector>

namespace tessalytack::desktop {
namespace {

TEST(MainLoop, ClosuresRunOnTheMainThreadInPostingOrder) {
  claim_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::map<int, std::vector<int>> seen; // main thread only
  int total = 0;
  bool all_on_main = true;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        post_to_main([&, t, i] {
          all_on_main = all_on_main && on_main_thread();
          seen[t].push_back(i);
          // A closure posted from inside a closure runs after everything queued before it.
          if (++total == kThreads * kEach)
            post_to_main([loop] { g_main_loop_quit(loop); });
        });
    });
  for (auto& poster : posters)
    poster.join();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);

  EXPECT_TRUE(all_on_main);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(seen[t][i], i);
  }

  // Once the queue is closed nothing posted runs any more.
  close_main_queue();
  bool ran = false;
  post_to_main([&] { ran = true; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

} // namespace
} // namespace tessalytack::desktop
