/*
 * Registers the feed objects with the command states and runs the feed loop on its own thread.
 * Both the loop's steps and the commands reach those objects through the states, so a replaced
 * object must be registered again. The order is construction, admit_addresses if needed, then
 * start; to end, the lifecycle's stop breaks the loop's waits, stop() quiets the refresher and
 * join() waits for the thread.
 */
#include "program/feeds_module.hpp"

#include "commands/feeds/feed_commands.hpp"

#include <chrono>

namespace tessalytack::program {
namespace {

// The feed loop's time is the program's clock; its waits end when the program stops.
class LifecycleWaits final : public feeds::LoopWaits {
public:
  LifecycleWaits(const Clock& clock, const lifecycle::Lifecycle& lifecycle) : clock_(clock), lifecycle_(lifecycle) {}
  values::UtcTime now() override { return clock_.utc_now(); }
  bool sleep(std::chrono::milliseconds duration) override { return lifecycle_.sleep_unless_stopped(duration); }
  bool wait_for_go() override { return lifecycle_.wait_for_go(); }

private:
  const Clock& clock_;
  const lifecycle::Lifecycle& lifecycle_;
};

} // namespace

FeedsModule::FeedsModule(io::Runtime& runtime, commands::States& states, library_open::LibraryOpen& library,
                         const lifecycle::Lifecycle& lifecycle, const OutsideAddresses& addresses)
    : runtime_(runtime), states_(states), lifecycle_(lifecycle),
      refresher_(std::make_shared<feeds::FeedRefresher>(runtime)), discovery_{.favicon_service_base =
                                                                                  addresses.favicon_service} {
  library.open_feed_cache_into(cache_);
  // Asks the slot at each call, as the cache may not exist yet; the captured pointer keeps the
  // slot alive.
  states_.provide<feeds::FeedCache>([slot = cache_] { return slot->current(); });
  states_.manage(refresher_);
  // Registers a copy, so later changes to discovery_ stay unseen until it is registered again.
  states_.manage(std::make_shared<feeds::DiscoverySettings>(discovery_));
  states_.manage(link_previews_);
}

void FeedsModule::admit_addresses(net::AddressFilter filter) {
  // Starts from the present limits so that only the filter changes.
  net::FetchLimits limits = refresher_->limits();
  limits.address_filter = filter;
  refresher_ = std::make_shared<feeds::FeedRefresher>(runtime_, feeds::FeedRefresher::Options{.limits = limits});
  states_.manage(refresher_);
  discovery_.feed_limits.address_filter = filter;
  discovery_.page_limits.address_filter = filter;
  states_.manage(std::make_shared<feeds::DiscoverySettings>(discovery_));
}

void FeedsModule::start(const commands::App& app) {
  // The step is set on this very refresher; one made later by admit_addresses would lack it.
  refresher_->set_inbox_step(commands::inbox_save_step(app));
  // Assigning over a thread that is still joinable would terminate the program, hence one start
  // only.
  loop_ = std::thread([this, &events = app.sink()] {
    LifecycleWaits waits(runtime_.clock(), lifecycle_);
    feeds::feed_loop(
        waits,
        feeds::LoopSteps{
            .run_due = [this, &events] { return commands::run_feed_refresh(states_, events, {}); },
            .sweep = [this] { return commands::sweep_feed_cache_with_feeds(states_, runtime_.clock().utc_now()); },
        });
  });
}

void FeedsModule::stop() { refresher_->stop(); }

void FeedsModule::join() {
  // Without a started loop, or after an earlier join, this does nothing.
  if (loop_.joinable())
    loop_.join();
}

} // namespace tessalytack::program
