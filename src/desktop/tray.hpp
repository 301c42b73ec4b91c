// The tray icon with its menu ("open", a separator, "quit"), drawn by the desktop's StatusNotifier
// host through libayatana-appindicator3, which is loaded at run time: without it there is no tray.
// Main thread only.
#pragma once

#include "shell/tray_labels.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace tessalytack::desktop {

// The entry points of the indicator library, once it is loaded.
struct IndicatorLibrary;

class Tray {
public:
  struct Handlers {
    std::function<void()> open;
    std::function<void()> quit;
  };

  // Nothing when the indicator library is not installed.
  [[nodiscard]] static std::unique_ptr<Tray> build(const shell::TrayLabels& labels, Handlers handlers);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_labels(const shell::TrayLabels& labels);

private:
  Tray(const IndicatorLibrary& library, Handlers handlers);
  static void on_open(GtkMenuItem*, gpointer self);
  static void on_quit(GtkMenuItem*, gpointer self);

  const IndicatorLibrary& library_;
  Handlers handlers_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* open_ = nullptr;
  GtkWidget* quit_ = nullptr;
  GObject* indicator_ = nullptr;
};

} // namespace tessalytack::desktop
