/*
 * Builds the desktop tray from GTK widgets and an indicator made by function pointers resolved at
 * run time. build() fetches the shared function table, wires the menu, creates the indicator and
 * only then hands out the tray; set_labels() later rewrites the same widgets in place. Menu clicks
 * come back through static callbacks carrying the raw Tray pointer, so the destructor cuts those
 * connections before it lets the widgets go.
 */
#include "desktop/tray.hpp"

#include "desktop/main_loop.hpp"

#include <dlfcn.h>

#include <cassert>
#include <optional>

namespace tessalytack::desktop {

// The few entry points of libayatana-appindicator3 the tray uses.
struct IndicatorLibrary {
  GObject* (*indicator_new)(const gchar* id, const gchar* icon_name, int category);
  void (*set_status)(GObject* indicator, int status);
  void (*set_menu)(GObject* indicator, GtkMenu* menu);
  void (*set_title)(GObject* indicator, const gchar* title);
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

template <typename F> bool load(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

// The lookup runs once, on the first call, and its outcome is kept for the life of the process. A
// failure is kept too: a library installed later is not noticed until the next start.
const std::optional<IndicatorLibrary>& indicator_library() {
  static const std::optional<IndicatorLibrary> library = []() -> std::optional<IndicatorLibrary> {
    // RTLD_NOW binds every symbol during the load, so an unresolved dependency shows up here as a
    // null handle and not in a later call.
    void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle)
      return std::nullopt;
    IndicatorLibrary functions{};
    if (!load(handle, "app_indicator_new", functions.indicator_new) ||
        !load(handle, "app_indicator_set_status", functions.set_status) ||
        !load(handle, "app_indicator_set_menu", functions.set_menu) ||
        !load(handle, "app_indicator_set_title", functions.set_title))
      return std::nullopt;
    return functions;
  }();
  return library;
}

} // namespace

std::unique_ptr<Tray> Tray::build(const shell::TrayLabels& labels, Handlers handlers) {
  assert(on_main_thread());
  const std::optional<IndicatorLibrary>& library = indicator_library();
  if (!library)
    return nullptr;
  // The tray keeps a reference to the table, which stays valid because the table has static
  // storage. The private constructor rules out std::make_unique.
  auto tray = std::unique_ptr<Tray>(new Tray(*library, std::move(handlers)));
  tray->menu_ = gtk_menu_new();
  // A new widget starts with a floating reference; sinking it makes the tray an owner, paired with
  // the unref in the destructor.
  g_object_ref_sink(tray->menu_);
  tray->open_ = gtk_menu_item_new_with_label(labels.open.c_str());
  tray->quit_ = gtk_menu_item_new_with_label(labels.quit.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), tray->open_);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), tray->quit_);
  g_signal_connect(tray->open_, "activate", G_CALLBACK(on_open), tray.get());
  g_signal_connect(tray->quit_, "activate", G_CALLBACK(on_quit), tray.get());
  gtk_widget_show_all(tray->menu_);
  tray->indicator_ = library->indicator_new("main", "tessalytack", kCategoryApplicationStatus);
  // Returning here destroys the half-built tray: the destructor releases the menu and skips the
  // null indicator.
  if (!tray->indicator_)
    return nullptr;
  library->set_title(tray->indicator_, labels.tooltip.c_str());
  library->set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // An indicator stays hidden until it is set active, so this comes after the title and menu are
  // in place.
  library->set_status(tray->indicator_, kStatusActive);
  return tray;
}

Tray::Tray(const IndicatorLibrary& library, Handlers handlers) : library_(library), handlers_(std::move(handlers)) {}

Tray::~Tray() {
  if (open_)
    g_signal_handlers_disconnect_by_data(open_, this);
  if (quit_)
    g_signal_handlers_disconnect_by_data(quit_, this);
  if (indicator_)
    g_object_unref(indicator_);
  if (menu_) {
    // Destroying the menu also destroys the items in it, so open_ and quit_ must not be touched
    // after this; the unref then gives up the tray's own reference.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::set_labels(const shell::TrayLabels& labels) {
  assert(on_main_thread());
  gtk_menu_item_set_label(GTK_MENU_ITEM(open_), labels.open.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(quit_), labels.quit.c_str());
  library_.set_title(indicator_, labels.tooltip.c_str());
}

void Tray::on_open(GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->handlers_.open(); }

void Tray::on_quit(GtkMenuItem*, gpointer self) { static_cast<Tray*>(self)->handlers_.quit(); }

} // namespace tessalytack::desktop
