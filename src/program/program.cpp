#include "program/program.hpp"

#include "commands/picked_import.hpp"
#include "metadata/domain.hpp"
#include "shell/single_instance_names.hpp"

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

Program::Program(std::span<const std::string> argv, library_state::LibraryPaths paths)
    : addresses_(outside_addresses()), pending_(pending_from(argv)),
      handle_(library_state::Library::make(std::move(paths))), library_(handle_, lifecycle_),
      last_export_(std::make_shared<commands::LastExport>()), tray_(std::make_shared<shell::TrayState>()),
      fetcher_(commands::program_runtime(), {.favicon_service_base = addresses_.favicon_service}) {
  states_.manage(pending_);
  states_.manage(handle_);
  // The opening lives as long as the program, past every command.
  states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &library_));
  // Null until the library is open, and replaced when it is opened again.
  states_.provide<library_db::DbState>([this] { return library_.database().current(); });
  states_.manage(last_export_);
  states_.manage(std::make_shared<commands::PickedImportFile>());
  states_.manage(tray_);
}

commands::PreviewFetch Program::preview_fetch() {
  return [this](std::string url, std::move_only_function<void(records::PagePreview)> done) {
    std::string read_at = read_site_page_at(url, addresses_.site_base, addresses_.site_pages);
    const bool moved = read_at != url;
    fetcher_.fetch(std::move(read_at),
                   [url = std::move(url), moved, done = std::move(done)](web::PreviewFetchResult fetched) mutable {
                     if (moved)
                       fetched.preview.domain = metadata::domain_of_url(url);
                     done(std::move(fetched.preview));
                   });
  };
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

void Program::stop() {
  lifecycle_.stop();
  library_.join();
}

} // namespace tessalytack::program
