#include "program/program.hpp"

#include "commands/background_runs.hpp"
#include "commands/feeds/feed_commands.hpp"
#include "commands/transfer/picked_import.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "feeds/feed_discovery.hpp"
#include "interface/app_context.hpp"
#include "lifecycle/clock.hpp"
#include "lifecycle/update_checks.hpp"
#include "metadata/domain.hpp"
#include "shared_lists/list_download.hpp"
#include "shell/single_instance_names.hpp"

#include <algorithm>
#include <thread>

namespace tessalytack::program {
namespace {

std::shared_ptr<open_requests::PendingOpens> pending_from(std::span<const std::string> argv) {
  auto pending = std::make_shared<open_requests::PendingOpens>();
  // The first open request among the arguments waits for the page to ask.
  const std::string folder = shell::working_folder_text();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (auto request = open_requests::parse_open_argument(argv[i], folder)) {
      (void)pending->push(std::move(*request));
      break;
    }
  }
  return pending;
}

// The feed loop's time is the wall clock; its waits end when the program stops.
class LifecycleWaits final : public feeds::LoopWaits {
public:
  explicit LifecycleWaits(const lifecycle::Lifecycle& lifecycle) : lifecycle_(lifecycle) {}
  values::UtcTime now() override { return std::chrono::system_clock::now(); }
  bool sleep(std::chrono::milliseconds duration) override { return lifecycle_.sleep_unless_stopped(duration); }
  bool wait_for_go() override { return lifecycle_.wait_for_go(); }

private:
  const lifecycle::Lifecycle& lifecycle_;
};

// Long enough that the pause between two searches a person types keeps the cache warm.
constexpr std::chrono::seconds kIdleRelease{5};

} // namespace

io::RuntimeSizes runtime_sizes() {
  return {.io_threads = 2,
          .blocking_threads = 8,
          .task_threads = std::max<std::size_t>(8, std::thread::hardware_concurrency())};
}

Program::Program(std::span<const std::string> argv, library_state::LibraryPaths paths)
    : runtime_(runtime_sizes()), addresses_(outside_addresses()), pending_(pending_from(argv)),
      handle_(library_state::Library::make(std::move(paths))),
      idle_release_(library_db::IdleRelease::make(runtime_, kIdleRelease)),
      library_(handle_, lifecycle_, runtime_.make_serial()), last_export_(std::make_shared<commands::LastExport>()),
      tray_(std::make_shared<shell::TrayState>()),
      fetcher_(runtime_, {.favicon_service_base = addresses_.favicon_service}),
      refresher_(std::make_shared<feeds::FeedRefresher>(runtime_)), checker_(std::make_shared<web::Checker>(runtime_)),
      previews_(std::make_shared<web::Refresher>(
          runtime_,
          web::Refresher::Options{.limits = web::preview_refresh_limits, .fetch = page_fetch(), .checker = checker_})),
      updates_(std::make_shared<shell::updates::Updates>(
          runtime_.transfers(), shell::updates::updates_setup(addresses_, interface::build_app_context().app.version))),
      feedback_(std::make_shared<shell::FeedbackService>(shell::FeedbackService{
          .host = addresses_.feedback_host, .version = std::string(interface::build_app_context().app.version)})) {
  library_.release_memory_when_idle(idle_release_);
  states_.manage(pending_);
  states_.manage(handle_);
  // The opening lives as long as the program, past every command.
  states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &library_));
  // Null until the library is open, and replaced when it is opened again.
  states_.provide<library_db::DbState>([this] { return library_.database().current(); });
  states_.manage(last_export_);
  states_.manage(std::make_shared<commands::PickedImportFile>());
  states_.manage(std::make_shared<commands::PickedBackup>());
  // The current list download and the tickets cancelled so far, for the whole run.
  states_.manage(std::make_shared<shared_lists::ListDownloads>());
  states_.manage(previews_);
  states_.manage(checker_);
  states_.manage(tray_);
  // Null until the first successful open made it; the same cache for the rest of the run.
  library_.open_feed_cache_into(feed_cache_);
  states_.provide<feeds::FeedCache>([slot = feed_cache_] { return slot->current(); });
  states_.manage(refresher_);
  // Null until the first successful open made it (picture requests answer 404 until then).
  library_.open_picture_cache_into(picture_cache_);
  states_.provide<pictures::PictureCache>([slot = picture_cache_] { return slot->current(); });
  states_.manage(updates_);
  states_.manage(feedback_);
  states_.manage(std::make_shared<feeds::DiscoverySettings>(
      feeds::DiscoverySettings{.favicon_service_base = addresses_.favicon_service}));
}

Program::~Program() {
  if (feed_loop_.joinable() || update_loop_.joinable())
    stop();
}

web::PageFetch Program::page_fetch() {
  return [this](std::string url, web::PreviewDone done) {
    std::string read_at = read_site_page_at(url, addresses_.site_base, addresses_.site_pages);
    const bool moved = read_at != url;
    fetcher_.fetch(std::move(read_at),
                   [url = std::move(url), moved, done = std::move(done)](web::PreviewFetchResult fetched) mutable {
                     if (moved)
                       fetched.preview.domain = metadata::domain_of_url(url);
                     done(std::move(fetched));
                   });
  };
}

commands::PreviewFetch Program::preview_fetch() {
  return [fetch = page_fetch()](std::string url, std::move_only_function<void(records::PagePreview)> done) {
    fetch(std::move(url),
          [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(std::move(fetched.preview)); });
  };
}

void Program::admit_feed_addresses(net::AddressFilter filter) {
  net::FetchLimits limits = refresher_->limits();
  limits.address_filter = filter;
  refresher_ = std::make_shared<feeds::FeedRefresher>(runtime_, feeds::FeedRefresher::Options{.limits = limits});
  states_.manage(refresher_);
  feeds::DiscoverySettings discovery = *states_.find<feeds::DiscoverySettings>();
  discovery.feed_limits.address_filter = filter;
  discovery.page_limits.address_filter = filter;
  states_.manage(std::make_shared<feeds::DiscoverySettings>(std::move(discovery)));
}

void Program::provide_shell(std::shared_ptr<commands::ShellPort> port) {
  states_.manage<commands::ShellPort>(std::move(port));
}

std::expected<void, std::string> Program::check(std::span<const commands::CommandDescriptor> table) const {
  const std::vector<std::string> missing = commands::unregistered_states(table, states_);
  if (missing.empty())
    return {};
  std::string text;
  for (const std::string& line : missing) {
    if (!text.empty())
      text += '\n';
    text += line;
  }
  return std::unexpected(std::move(text));
}

void Program::start_feed_scheduler(const commands::App& app) {
  refresher_->set_inbox_step(commands::inbox_save_step(app));
  feed_loop_ = std::thread([this, &events = app.sink()] {
    LifecycleWaits waits(lifecycle_);
    feeds::feed_loop(waits, feeds::LoopSteps{
                                .run_due = [this, &events] { return commands::run_feed_refresh(states_, events, {}); },
                                .sweep = [this] { return commands::sweep_feed_cache_with_feeds(states_); },
                            });
  });
}

void Program::start_update_checks(const commands::App& app) {
  if (updates_->updater_off()) {
    updates_->emit(app.sink(), shell::updates::UpdateStatus::of(shell::updates::UpdateState::pacman));
    return;
  }
  if (!shell::updates::updater_configured(updates_->setup()))
    return;
  update_loop_ = std::thread([this, &events = app.sink()] {
    lifecycle::SystemClock clock;
    lifecycle::LifecycleSleeper sleeper(lifecycle_);
    lifecycle::run_update_checks(*updates_, events, clock, sleeper);
  });
}

void Program::stop() {
  lifecycle_.stop();
  refresher_->stop();
  // A preview refresh may still hand its failures to a link check; a link check reports to the
  // page until its end.
  previews_->shut_down();
  checker_->shut_down();
  if (feed_loop_.joinable())
    feed_loop_.join();
  library_.join();
  picture_cache_->stop();
  runtime_.stop();
  // After the transfers ended, so that a check under way ends at once.
  if (update_loop_.joinable())
    update_loop_.join();
}

} // namespace tessalytack::program
