/*
 * Connects the window, tray, session bus and program. The constructor builds the tray, hands the
 * program a port for shell operations and the file dialogs, and then listens for later starts of
 * the program. Port calls made on other threads post closures to the main loop and, where the
 * caller needs the outcome, wait for it with a time limit. Close requests and later starts are
 * decided by the shell functions, and the code here carries out their verdict on the window.
 */
#include "desktop/integration.hpp"

#include "commands/file_dialogs.hpp"
#include "commands/shell_port.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/main_loop.hpp"
#include "desktop/opener.hpp"
#include "desktop/session_bus.hpp"
#include "open_requests.hpp"
#include "shell/close_to_background.hpp"
#include "shell/second_start.hpp"
#include "shell/tray_labels.hpp"

#include <cassert>
#include <chrono>
#include <future>

namespace tessalytack::desktop {
namespace {

constexpr std::string_view kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Runs `work` on the main thread and waits for its answer, at most `wait`.
template <typename T>
std::optional<T> on_main_and_wait(std::move_only_function<T()> work, std::chrono::milliseconds wait) {
  // Shared with the closure because the caller may give up first: the closure can then still set
  // the value on a live promise that nobody reads.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  // Called on the main thread this would use up the whole wait, since the queued closure cannot
  // run meanwhile. Nothing is cancelled on a timeout; the work may still run later.
  if (answer.wait_for(wait) != std::future_status::ready)
    return std::nullopt;
  return answer.get();
}

// The operations that commands reach from other threads. The window and tray are borrowed, and the
// tray may be null.
class DesktopPort final : public commands::ShellPort {
public:
  DesktopPort(MainWindow& window, Tray* tray) : window_(window), tray_(tray) {}

  std::expected<void, std::string> hide_main_window() override {
    GtkWidget* widget = GTK_WIDGET(window_.widget());
    // Success means only that hiding was queued; the widget is hidden when the main loop gets to
    // it.
    post_to_main([widget] { gtk_widget_hide(widget); });
    return {};
  }

  std::expected<void, std::string> show_main_window() override {
    // Qualified because the member of the same name would otherwise be found first.
    desktop::show_main_window(window_);
    // The main queue runs in order, so this answers once the window is shown.
    auto shown = on_main_and_wait<bool>([] { return true; }, kMainThreadWait);
    if (!shown)
      return std::unexpected(std::string("the window was not shown in time"));
    return {};
  }

  std::expected<void, std::string> show_tray_labels(const shell::TrayLabels& labels) override {
    // Without a tray there is nothing to label, which counts as success.
    if (!tray_)
      return {};
    Tray* tray = tray_;
    // The labels are captured by copy, as the closure can outlive this call after a timeout.
    auto done = on_main_and_wait<bool>(
        [tray, labels] {
          tray->set_labels(labels);
          return true;
        },
        kMainThreadWait);
    if (!done)
      return std::unexpected(std::string("the tray did not take the labels in time"));
    return {};
  }

  std::optional<std::string> decoration_layout(std::chrono::milliseconds wait) override {
    auto layout = on_main_and_wait<std::optional<std::string>>(
        []() -> std::optional<std::string> {
          GtkSettings* settings = gtk_settings_get_default();
          if (!settings)
            return std::nullopt;
          gchar* value = nullptr;
          // g_object_get returns a newly allocated string, freed below once it is copied.
          g_object_get(settings, "gtk-decoration-layout", &value, nullptr);
          if (!value)
            return std::nullopt;
          std::string text = value;
          g_free(value);
          return text;
        },
        wait);
    // The outer optional is empty on a timeout, the inner one when GTK has no layout to give;
    // callers see both as nullopt.
    return layout ? *layout : std::nullopt;
  }

  commands::NameOwner bus_name_has_owner(std::string_view name) override { return desktop::bus_name_has_owner(name); }

  std::expected<void, std::string> show_file(const std::filesystem::path& file) override {
    return show_file_in_folder(file);
  }

  std::expected<void, std::string> open(std::string_view target) override { return open_with_default_handler(target); }

private:
  MainWindow& window_;
  Tray* tray_;
};

// The token goes to the window system before the window is shown.
void show_main_window_with_token(MainWindow& window, std::optional<std::string> token) {
  if (!token)
    return show_main_window(window);
  post_to_main([&window, token = std::move(*token)] {
    apply_activation_token(window.widget(), token);
    // Posts three further closures from within this one, so they run after the token has been
    // applied.
    show_main_window(window);
  });
}

} // namespace

Integration::Integration(MainWindow& window, Bridge& bridge, program::Program& program, SingleInstance* instance)
    : window_(window), bridge_(bridge), program_(program), instance_(instance) {
  assert(on_main_thread());
  // The tray comes first because the port takes its raw pointer. Its two actions show the window
  // and end the main loop.
  tray_ = Tray::build(program_.tray_state()->labels, {[this] { show_main_window(window_); }, [] { gtk_main_quit(); }});
  program_.provide_shell(std::make_shared<DesktopPort>(window_, tray_.get()));
  program_.states().manage<commands::FileDialogs>(std::make_shared<NativeFileDialogs>(window_));

  // Set last, so that a later start finds the tray and the port in place.
  if (instance_)
    instance_->set_callback([this](std::vector<std::string> argv, std::string folder) {
      on_second_instance(std::move(argv), std::move(folder));
    });
}

// The callback captures `this`, so it is cleared before the members go away.
Integration::~Integration() {
  if (instance_)
    instance_->set_callback(nullptr);
}

void Integration::on_window_close() {
  assert(on_main_thread());
  // Before the library is open there is no state, and the close ends the program.
  const std::shared_ptr<library_db::DbState> state = program_.library().database().current();
  // The shared pointer above keeps the state alive during the decision. The tray check is passed
  // as a function, leaving it to close_outcome whether the bus is asked; an owner of the watcher
  // name means a tray can show the icon.
  switch (shell::close_outcome(state.get(),
                               [] { return desktop::bus_name_has_owner(kTrayWatcher) == commands::NameOwner::yes; })) {
  case shell::CloseOutcome::close:
    gtk_main_quit();
    return;
  case shell::CloseOutcome::hide:
    gtk_widget_hide(GTK_WIDGET(window_.widget()));
    return;
  case shell::CloseOutcome::explain:
    bridge_.emit(events::EventName::close_to_background, nullptr);
    return;
  }
}

void Integration::on_second_instance(std::vector<std::string> argv, std::string working_folder) {
  // The lambda may capture by reference because it uses only this object's members. An empty
  // result leaves the window as it is; otherwise the window is raised, with the activation token
  // if one came along.
  auto raise = shell::on_second_instance(argv, working_folder, [&](open_requests::PendingOpen request) {
    return shell::deliver_open_request(program_.pending_opens().get(), bridge_, std::move(request));
  });
  if (!raise)
    return;
  show_main_window_with_token(window_, std::move(raise->token));
}

} // namespace tessalytack::desktop
