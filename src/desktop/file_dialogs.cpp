/*
 * Shows GTK's native file and folder choosers for callers on other threads and hands back what the
 * person picked. A call creates a promise, posts a closure that builds and shows the dialog on the
 * main loop, and blocks on the future until the response handler fulfils the promise. The result
 * has three shapes: a value, an empty optional when the dialog was dismissed, or an error text.
 * Since the calls block while the main loop does the work, making one on the main thread would
 * wait for a dialog that can never appear.
 */
#include "desktop/file_dialogs.hpp"

#include "desktop/main_loop.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace tessalytack::desktop {

namespace {

using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

// Lives from the dialog's start until its answer, which ends both.
struct Running {
  // Holds the reference that gtk_file_chooser_native_new returns; GTK keeps none for a native
  // dialog, so without it the dialog could vanish while shown.
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Choice> answer{};
};

// Takes back the Running that run_dialog released into the signal data, so it is freed on return.
// It may therefore run only once for a dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Running> running(static_cast<Running*>(data));
  // Any response but ACCEPT keeps this value: a success without a path, which callers can tell
  // apart from an error.
  Choice choice = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns null for an entry without a local path, and otherwise a string that must be
    // freed here; the path has copied it by then.
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      choice = std::optional<std::filesystem::path>(file);
      g_free(file);
    } else {
      choice = std::unexpected(std::string("the chosen entry is not a local file"));
    }
  }
  // Wakes the waiting thread. The dialog is released after this, still on the main thread where
  // GTK objects belong.
  running->answer.set_value(std::move(choice));
  g_object_unref(running->dialog);
}

// Builds the dialog on the main loop, shows it and waits for the person's answer.
// The one filter of a dialog: a name and the extensions it shows.
void add_filter(GtkFileChooser* chooser, const std::string& name, const std::string& extension,
                const std::vector<std::string>& more_extensions = {}) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  // The extension comes without its dot: "csv" becomes the pattern "*.csv".
  gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  for (const std::string& more : more_extensions)
    gtk_file_filter_add_pattern(filter, ("*." + more).c_str());
  // The new filter has a floating reference, which the chooser takes over, so nothing is
  // unreferenced here.
  gtk_file_chooser_add_filter(chooser, filter);
}

// Shared path of the three file calls. At most one of `save` and `open` is given, and it decides
// the filter, the proposed name and the starting folder; with neither, the dialog shows files
// unfiltered.
Choice run_dialog(MainWindow& window, GtkFileChooserAction action, std::optional<commands::SaveFileRequest> save,
                  std::optional<commands::OpenFileRequest> open = std::nullopt) {
  auto running = std::make_unique<Running>();
  // The future must be taken before the closure is posted, because afterwards the main thread may
  // answer and free Running at any moment.
  std::future<Choice> answer = running->answer.get_future();
  post_to_main([&window, action, save = std::move(save), open = std::move(open), running = running.release()] {
    running->dialog = gtk_file_chooser_native_new(nullptr, window.widget(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(running->dialog);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, save->file_name.c_str());
      add_filter(chooser, save->filter_name, save->extension, save->more_extensions);
      // The folder string belongs to GLib and is not freed. When no download folder is known, the
      // chooser keeps its own default.
      if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
          save->start_in == commands::StartIn::downloads && downloads != nullptr)
        gtk_file_chooser_set_current_folder(chooser, downloads);
    }
    if (open) {
      add_filter(chooser, open->filter_name, open->extension);
      gtk_file_chooser_set_current_folder(chooser, open->folder.c_str());
    }
    g_signal_connect(running->dialog, "response", G_CALLBACK(on_response), running);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(running->dialog));
  });
  return answer.get();
}

} // namespace

namespace {

using FolderChoice = std::expected<std::optional<commands::PickedFolder>, std::string>;

struct RunningFolder {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<FolderChoice> answer{};
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<RunningFolder> running(static_cast<RunningFolder*>(data));
  // Here an empty optional means dismissed, while a PickedFolder without a local path means a
  // folder was accepted but has none.
  FolderChoice choice = std::optional<commands::PickedFolder>();
  if (response == GTK_RESPONSE_ACCEPT) {
    commands::PickedFolder picked;
    // A folder that has no local path (a network location) comes back without one.
    if (gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked.local = std::filesystem::path(folder);
      g_free(folder);
    }
    choice = std::optional<commands::PickedFolder>(std::move(picked));
  }
  running->answer.set_value(std::move(choice));
  g_object_unref(running->dialog);
}

} // namespace

std::expected<std::optional<commands::PickedFolder>, std::string>
NativeFileDialogs::choose_folder(const std::string& title) {
  auto running = std::make_unique<RunningFolder>();
  std::future<FolderChoice> answer = running->answer.get_future();
  // The title is copied into the closure, which runs later on another thread.
  post_to_main([this, title, running = running.release()] {
    running->dialog = gtk_file_chooser_native_new(title.c_str(), window_.widget(),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(running->dialog, "response", G_CALLBACK(on_folder_response), running);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(running->dialog));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The main loop ended before the dialog answered.
    return std::unexpected(std::string("channel closed"));
  }
}

std::expected<std::optional<std::filesystem::path>, std::string> NativeFileDialogs::choose_file_to_open() {
  return run_dialog(window_, GTK_FILE_CHOOSER_ACTION_OPEN, std::nullopt);
}

std::expected<std::optional<std::filesystem::path>, std::string>
NativeFileDialogs::choose_file_to_save(const commands::SaveFileRequest& request) {
  // The request is copied into the optional, so the posted closure works on its own data.
  return run_dialog(window_, GTK_FILE_CHOOSER_ACTION_SAVE, request);
}

std::expected<std::optional<std::filesystem::path>, std::string>
NativeFileDialogs::choose_library_file(const commands::OpenFileRequest& request) {
  return run_dialog(window_, GTK_FILE_CHOOSER_ACTION_OPEN, std::nullopt, request);
}

} // namespace tessalytack::desktop
