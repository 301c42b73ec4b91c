#include "program/program.hpp"

#include "backup/backup_folder_state.hpp"
#include "backup/bucket_jobs.hpp"
#include "backup/folder_destinations.hpp"
#include "backup/secret_service.hpp"
#include "base/diag.hpp"
#include "commands/capture/capture_commands.hpp"
#include "commands/transfer/picked_import.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "interface/app_context.hpp"
#include "lifecycle/clock.hpp"
#include "lifecycle/update_checks.hpp"
#include "shared_lists/list_download.hpp"
#include "shell/single_instance_names.hpp"
#include "sync_service/sync_state.hpp"
#include "transfer/library_export.hpp"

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

} // namespace

io::RuntimeSizes runtime_sizes() {
  return {.io_threads = 2,
          .blocking_threads = 8,
          .task_threads = std::max<std::size_t>(8, std::thread::hardware_concurrency())};
}

Program::Program(std::span<const std::string> argv, library_state::LibraryPaths paths)
    : runtime_(clock_, runtime_sizes()), addresses_(outside_addresses()), pending_(pending_from(argv)),
      handle_(library_state::Library::make(std::move(paths))),
      idle_release_(library_db::IdleRelease::make(runtime_, kIdleRelease, kIdleCacheKeepKib)),
      library_(handle_, lifecycle_, runtime_.make_serial(), clock_),
      last_export_(std::make_shared<commands::LastExport>()), tray_(std::make_shared<shell::TrayState>()),
      web_(runtime_, states_, addresses_), feeds_(runtime_, states_, library_, lifecycle_, addresses_),
      pictures_(states_),
      updates_(std::make_shared<shell::updates::Updates>(
          runtime_.transfers(),
          shell::updates::updates_setup(addresses_, interface::build_app_context().app.version, clock_))),
      feedback_(std::make_shared<shell::FeedbackService>(shell::FeedbackService{
          .host = addresses_.feedback_host, .version = std::string(interface::build_app_context().app.version)})) {
  library_.release_memory_when_idle(idle_release_);
  // The account is read right after the library's path is known, before anything syncs.
  account_ = account::AccountState::load(
      handle_->paths().library_file.parent_path(),
      account::ServiceClient(runtime_.transfers(), {.base = addresses_.account_service_base,
                                                    .key = addresses_.account_service_key,
                                                    .version = std::string(interface::build_app_context().app.version),
                                                    .authority = addresses_.test_authority}),
      clock_);
  states_.manage(account_);
  states_.manage(pending_);
  // Empty until the capture server loads the stored contacts.
  states_.manage(channel_);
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
  states_.manage(tray_);
  pictures_.start(library_);
  states_.manage(updates_);
  states_.manage(feedback_);
  // Read once, beside the library as it is now; a restore later keeps the list in memory.
  destinations_ = backup::BackupFolderState::load(handle_->paths().library_file);
  destinations_->keep_secrets_in(backup::desktop_secret_keeper());
  states_.manage(destinations_);
  // After the backup destinations and before the library opens: sync reads its own files beside
  // the library and starts from their defaults when they do not read.
  sync_ = sync_service::init_sync(handle_->paths().library_file, clock_, interface::build_app_context().app.version);
  states_.manage(sync_);
  library_.hand_copies_to([this](events::EventSink& events, const std::filesystem::path& copy) {
    const auto now = [this] { return clock_.utc_now(); };
    backup::BucketRun run{.state = destinations_,
                          .events = &events,
                          .runtime = &runtime_,
                          .http = net::s3::bucket_http_client(runtime_, transfer::kAppVersion),
                          .library_file = handle_->paths().library_file,
                          .now = now};
    backup::start_copy_run(runtime_,
                           backup::CopyRun{.state = destinations_,
                                           .events = &events,
                                           .bucket_job =
                                               [run = std::move(run)](std::vector<records::BucketEntry> entries) {
                                                 // The run's own thread is nobody's to end the program with.
                                                 try {
                                                   backup::run_bucket_archives(run, std::move(entries));
                                                 } catch (const std::exception& failed) {
                                                   diag("An archive for a bucket failed: {}", failed.what());
                                                 }
                                               },
                                           .clock = &clock_},
                           copy);
  });
}

Program::~Program() {
  if (feeds_.started() || update_loop_.joinable())
    stop();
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

void Program::serve_capture(const commands::App& app) {
  capture_ = capture_server::CaptureServer::make(app, library_.database(), channel_);
  states_.manage(capture_);
  library_.after_each_open([server = capture_, sync = sync_] {
    server->library_opened();
    // The library that sync may use changed: its cached count goes and the controller looks again.
    sync->library_changed();
  });
  runtime_.run_task([&app, channel = channel_] { commands::emit_capture_status(app, *channel); });
}

void Program::start_update_checks(const commands::App& app) {
  if (updates_->updater_off()) {
    updates_->emit(app.sink(), shell::updates::UpdateStatus::of(shell::updates::UpdateState::pacman));
    return;
  }
  if (!shell::updates::updater_configured(updates_->setup()))
    return;
  update_loop_ = std::thread([this, &events = app.sink()] {
    lifecycle::LifecycleSleeper sleeper(lifecycle_);
    lifecycle::run_update_checks(*updates_, events, clock_, sleeper);
  });
}

void Program::stop() {
  lifecycle_.stop();
  feeds_.stop();
  web_.stop();
  feeds_.join();
  library_.join();
  pictures_.stop();
  runtime_.stop();
  // After the transfers ended, so that a check under way ends at once.
  if (update_loop_.joinable())
    update_loop_.join();
}

} // namespace tessalytack::program
