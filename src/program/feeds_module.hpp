// The feeds wing of the program: the slot where each opening of the library makes or keeps the
// feed cache, the refresher and the periodic loop that runs it, the discovery settings and the
// link preview cache. Registered for the commands. Made, started and stopped by the program on
// the main thread; what it owns is any thread.
#pragma once

#include "commands/app.hpp"
#include "commands/states.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_discovery.hpp"
#include "feeds/feed_refresh.hpp"
#include "library_open/library_open.hpp"
#include "lifecycle/lifecycle.hpp"
#include "net/address_filter.hpp"
#include "outside_addresses.hpp"

#include <memory>
#include <thread>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::program {

class FeedsModule {
public:
  // Registers the cache (null until the first successful open made it, then the same cache for
  // the rest of the run), the refresher, the discovery settings over this run's icon service and
  // the link preview cache, and lets each successful open of `library` make or keep the cache.
  // The loop's waits end when `lifecycle` stops. All must outlive the module.
  FeedsModule(io::Runtime& runtime, commands::States& states, library_open::LibraryOpen& library,
              const lifecycle::Lifecycle& lifecycle, const OutsideAddresses& addresses);
  FeedsModule(const FeedsModule&) = delete;
  FeedsModule& operator=(const FeedsModule&) = delete;

  // Replaces the public-address test of following and fetching feeds (a driven window's tests
  // serve their feeds from this machine). Before the interface loads and the loop starts.
  void admit_addresses(net::AddressFilter filter);

  // Starts the loop, which reports through `app` (it must outlive join()), and saves the new
  // posts of inbox feeds through it. Once, after the library's opening was started.
  void start(const commands::App& app);
  // A run in progress stops starting fetches and later runs do nothing; returns at once. The
  // loop itself ends with the lifecycle.
  void stop();
  // Waits for the loop to end.
  void join();
  [[nodiscard]] bool started() const { return loop_.joinable(); }

private:
  // Constant after construction.
  io::Runtime& runtime_;
  commands::States& states_;
  const lifecycle::Lifecycle& lifecycle_;
  const std::shared_ptr<feeds::FeedCacheSlot> cache_ = std::make_shared<feeds::FeedCacheSlot>();
  const std::shared_ptr<feeds::LinkPreviewCache> link_previews_ = std::make_shared<feeds::LinkPreviewCache>();

  // Replaced only by admit_addresses, before anything ran on them.
  std::shared_ptr<feeds::FeedRefresher> refresher_;
  feeds::DiscoverySettings discovery_;

  std::thread loop_;
};

} // namespace tessalytack::program
