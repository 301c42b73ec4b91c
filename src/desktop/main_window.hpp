// The window `main`: the one window of the program, created hidden, shown and hidden but never
// re-created. Main thread only.
#pragma once

#include "interface/app_context.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string_view>

namespace tessalytack::desktop {

class MainWindow {
public:
  // `on_close` runs when the window is asked to close; the window itself stays.
  MainWindow(const interface::WindowConfig& config, std::function<void()> on_close);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* widget() const { return window_; }
  void set_content(GtkWidget* child);

  void show();
  void deiconify();
  void focus();
  void close();
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;
  bool is_visible() const;
  // Starts a window move from the last button press inside the window.
  void start_dragging();
  // Keeps the frame in step with the page: "light", "dark", or nothing to follow the system.
  void set_theme(std::optional<std::string_view> theme);

private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

  GtkWindow* window_;
  std::function<void()> on_close_;
  // The latest primary-button press, which a page's title-bar drag starts from.
  struct Press {
    guint button;
    gdouble x_root;
    gdouble y_root;
    guint32 time;
  };
  std::optional<Press> last_press_;
};

// Any thread: asks the main loop to show, un-minimise and focus the window, as three requests in
// that order. The window must outlive the main loop.
void show_main_window(MainWindow& window);

} // namespace tessalytack::desktop
