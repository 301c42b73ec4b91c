#include "program/program.hpp"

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
    : pending_(pending_from(argv)), handle_(library_state::Library::make(std::move(paths))),
      library_(handle_, lifecycle_), last_export_(std::make_shared<commands::LastExport>()),
      tray_(std::make_shared<shell::TrayState>()) {
  states_.manage(pending_);
  states_.manage(handle_);
  // The opening lives as long as the program, past every command.
  states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &library_));
  // Null until the library is open, and replaced when it is opened again.
  states_.provide<library_db::DbState>([this] { return library_.database().current(); });
  states_.manage(last_export_);
  states_.manage(tray_);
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
