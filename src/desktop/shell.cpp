#include "desktop/shell.hpp"

#include "base/diag.hpp"
#include "commands/dispatch.hpp"
#include "desktop/automation.hpp"
#include "desktop/bridge.hpp"
#include "desktop/gnome_proxy.hpp"
#include "desktop/integration.hpp"
#include "desktop/interface_scheme.hpp"
#include "desktop/interface_view.hpp"
#include "desktop/main_loop.hpp"
#include "desktop/main_window.hpp"
#include "desktop/picture_scheme.hpp"
#include "desktop/single_instance.hpp"
#include "interface/app_context.hpp"
#include "interface/embedded_assets.hpp"
#include "library_state/paths.hpp"
#include "native_host/modes.hpp"
#include "program/program.hpp"
#include "shell/package_kind.hpp"
#include "sync_client/controller.hpp"

#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <spawn.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tessalytack::desktop {
namespace {

constexpr int kFatalStatus = 101;

// The context is built on a thread with an 8 MiB stack and joined before anything else starts.
std::optional<interface::AppContext> build_context_on_large_stack() {
  struct Job {
    std::optional<interface::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->context = interface::build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0)
    return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

// The web view offers the page only the one language of the message locale, and none at all when
// that locale is not installed; the desktop's own list (LANGUAGE, then the locale variables) is
// what a person chose, so the page's `navigator.languages` follows that list instead.
GObjectPtr<WebKitWebContext> web_context_in_desktop_languages() {
  auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string tag(*name);
    if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos)
      continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end())
      tags.push_back(std::move(tag));
  }
  if (tags.empty())
    return context;
  std::vector<const gchar*> list;
  for (const std::string& tag : tags)
    list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context.get(), list.data());
  return context;
}

// Everything of the running application, built once and torn down in reverse order after the loop.
struct Application {
  Application(const interface::AppContext& context, Automation automation, commands::States& states,
              pictures::PictureBuilds& pictures, io::Runtime& runtime)
      : web_context(web_context_in_desktop_languages()), window(context.window, [this] { close_handler(); }),
        view(web_context.get(), automation), bridge(view, window, context, commands::command_table(), states, runtime) {
    register_interface_scheme(web_context.get(), interface::embedded_assets(), context.policy);
    register_picture_scheme(web_context.get(), states, pictures, runtime);
    // One local page that never navigates: neither a back/forward cache nor memory kept for
    // resources no element shows any more earns its keep (a picture shown again comes from the
    // program's own cache), and the browser model sizes those caches by the machine's memory.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (automation == Automation::on)
      allow_automation(web_context.get(), context.app, view);
    window.set_content(view.widget());
  }

  // What a close request does; the desktop integration takes it over once it stands.
  std::function<void()> close_handler = [] { gtk_main_quit(); };
  GObjectPtr<WebKitWebContext> web_context;
  MainWindow window;
  InterfaceView view;
  Bridge bridge;
};

// A session that ends sends SIGTERM; quitting through the main loop lets every owner tear down
// in order instead of the process dying mid-write.
void quit_on_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// The program file to start again after an update: the AppImage that was replaced, or the
// executable the package put in place of the running one.
std::string program_file() {
  if (const std::optional<std::filesystem::path> appimage = shell::running_appimage())
    return appimage->string();
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // The running file was replaced, so the link names it "(deleted)"; the new one has its path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

// Starts the program again with this start's arguments, the window shown; it is not waited for.
void start_again(const std::vector<std::string>& all_args) {
  std::vector<std::string> args = {program_file()};
  for (std::size_t i = 1; i < all_args.size(); ++i)
    if (all_args[i] != "--autostart" && !all_args[i].starts_with("--activation-token="))
      args.push_back(all_args[i]);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (const int failed = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ); failed != 0)
    diag("Tessaly Tack: the program could not be started again: {}", std::strerror(failed));
}

} // namespace

int run_shell(int argc, char** argv) {
  claim_main_thread();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<int> status = native_host::main_args(args))
    return *status;
  const std::vector<std::string> all_args(argv, argv + argc);

  std::optional<interface::AppContext> context = build_context_on_large_stack();
  if (!context) {
    diag("unable to create thread with 8MiB stack");
    return kFatalStatus;
  }

  // One program per session: a later start hands its arguments to the running one and ends.
  if (forward_activation_token(context->app.identifier, all_args))
    return 0;
  SingleInstance::Claim single_instance = SingleInstance::claim(context->app.identifier, all_args);
  if (single_instance.handed_over)
    return 0;

  if (!gtk_init_check(&argc, &argv)) {
    diag("error while running Tessaly Tack: the display cannot be opened");
    return kFatalStatus;
  }
  g_set_prgname(std::string(context->app.program_name).c_str());
  g_set_application_name(std::string(context->app.product_name).c_str());

  quit_on_signals();
  // Set on the main thread when an installed update asks for the restart.
  bool restart = false;
  // The library reads as opening until the open in the background ends.
  program::Program program(all_args, library_state::library_paths());
  program.feedback()->webkit_version =
      fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  program.feedback()->desktop_proxy = gnome_proxy_set;
  if (std::optional<std::string> authority = automation_update_authority(automation_requested(args)))
    program.updates()->trust_also(*authority);
  program.updates()->set_restart([&restart] {
    post_to_main([&restart] {
      restart = true;
      gtk_main_quit();
    });
  });
  {
    Application application(*context, automation_requested(args), program.states(), program.pictures().builds(),
                            program.runtime());
    application.bridge.app().on_exit([](int) { gtk_main_quit(); });
    application.bridge.app().set_preview_fetch(program.preview_fetch());
    if (auto limits = automation_reader_limits(automation_requested(args)))
      program.web().admit_reader_limits(*limits);
    if (auto filter = automation_feed_filter(automation_requested(args))) {
      program.admit_feed_addresses(*filter);
      program.web().admit_link_check_addresses(*filter);
    }
    Integration integration(application.window, application.bridge, program, single_instance.instance.get());
    if (auto answered = automation_file_dialogs(automation_requested(args)))
      program.states().manage<commands::FileDialogs>(std::move(answered));
    if (auto checked = program.check(commands::command_table()); !checked) {
      diag("error while running Tessaly Tack: the program was built without a state its commands take:\n" +
           checked.error());
      return program::kMissingStateStatus;
    }
    application.close_handler = [&integration] { integration.on_window_close(); };
    application.view.load_interface();
    program.serve_capture(application.bridge.app());
    program.library().spawn(application.bridge);
    program.start_feed_scheduler(application.bridge.app());
    program.start_update_checks(application.bridge.app());
    auto sync_controller =
        sync_service::SyncController::start({.sync = program.states().find<sync_service::SyncState>(),
                                             .context = program.states().find<sync_service::SyncContext>(),
                                             .account = program.states().find<account::AccountState>(),
                                             .app = &application.bridge.app()});
    if (!started_by_autostart(all_args))
      show_main_window(application.window);
    gtk_main();
    // Loops and tasks end before the window and the bridge they report to go away; the sync
    // client first, while the runtime still carries its last frames.
    sync_controller.reset();
    program.stop();
    close_main_queue();
  }
  if (restart) {
    // The name goes first, so the new program does not hand its start to this one.
    single_instance.instance.reset();
    start_again(all_args);
  }
  return 0;
}

} // namespace tessalytack::desktop
