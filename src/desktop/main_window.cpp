/*
 * Wraps the program's one top-level GTK window. A close request never destroys it but calls the
 * function given at construction, which decides what happens. The latest primary button press is
 * remembered because a drag asked for later must be started with that press's data. The methods
 * act on GTK directly and belong on the main thread, while show_main_window posts its steps there
 * and can be called from elsewhere.
 */
#include "desktop/main_window.hpp"

#include "desktop/main_loop.hpp"

#include <cassert>
#include <string>

namespace tessalytack::desktop {

MainWindow::MainWindow(const interface::WindowConfig& config, std::function<void()> on_close)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))), on_close_(std::move(on_close)) {
  assert(on_main_thread());
  // The window is ours until the destructor; GTK would otherwise destroy it on close.
  g_object_ref_sink(window_);
  const std::string title(config.title);
  gtk_window_set_title(window_, title.c_str());
  const std::string role(config.label);
  gtk_window_set_role(window_, role.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  // Only the minimum size is flagged, so GTK ignores the other geometry fields.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config.decorated);
  gtk_window_set_resizable(window_, config.resizable);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(on_button_press), this);
  // GDK delivers only the event types a widget asks for, and the press handler depends on these.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_BUTTON_PRESS_MASK);
}

MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  // Destroying drops GTK's own reference to the top-level window, and the unref after it drops
  // ours.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::set_content(GtkWidget* child) {
  gtk_container_add(GTK_CONTAINER(window_), child);
  gtk_widget_show(child);
  // Presses inside the web view reach the window's handler first, for dragging.
  g_signal_connect(child, "button-press-event", G_CALLBACK(on_button_press), this);
}

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void MainWindow::deiconify() { gtk_window_deiconify(window_); }

void MainWindow::focus() { gtk_window_present(window_); }

// Sends a delete event as if the person had closed the window, so on_close_ decides here too.
void MainWindow::close() { gtk_window_close(window_); }

void MainWindow::minimize() { gtk_window_iconify(window_); }

void MainWindow::toggle_maximize() {
  if (is_maximized())
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window_); }

bool MainWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::start_dragging() {
  // Without an earlier press there is nothing to hand to the window system, and the call does
  // nothing.
  if (!last_press_)
    return;
  // Button, root coordinates and time must come from the real press, as the window manager uses
  // them to take over the pointer. The coordinates lose their fraction: 412.7 becomes 412.
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
}

// "dark" prefers the dark variant and any other name the light one. No value resets the property,
// so the system's own setting applies again. The setting is shared by all GTK widgets of the
// process.
void MainWindow::set_theme(std::optional<std::string_view> theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings)
    return;
  if (theme)
    g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == "dark", nullptr);
  else
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->on_close_();
  return TRUE; // the window is never destroyed by a close
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A double click also sends a GDK_2BUTTON_PRESS event, which is skipped; the plain presses
  // before it are recorded.
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS)
    static_cast<MainWindow*>(self)->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
  // FALSE passes the event on, so the web view still gets its clicks.
  return FALSE;
}

// Returns before anything has happened. The queue keeps the order: the window is mapped, then
// restored if minimized, and only then presented. It is captured by reference and must live until
// the closures have run.
void show_main_window(MainWindow& window) {
  post_to_main([&window] { window.show(); });
  post_to_main([&window] { window.deiconify(); });
  post_to_main([&window] { window.focus(); });
}

} // namespace tessalytack::desktop
