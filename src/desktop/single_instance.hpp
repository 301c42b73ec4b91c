// One program per session: the first start holds the single-instance name on the session bus and
// answers ExecuteCallback; a later start hands its arguments over and ends. Main thread only.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::desktop {

// Sends the start's arguments (program path first) and working folder to the running program,
// with "--activation-token=…" appended when a token is given. True when it took them. Blocking.
[[nodiscard]] bool hand_over(std::string_view identifier, std::span<const std::string> argv,
                             const std::optional<std::string>& token);

// A start that carries a desktop activation token hands it over with its arguments first, so the
// running program can pass it on when it raises its window. True when the running program took it.
[[nodiscard]] bool forward_activation_token(std::string_view identifier, std::span<const std::string> argv);

class SingleInstance {
public:
  // Gets each hand-over that a caller of this same user made: arguments and working folder.
  using Callback = std::function<void(std::vector<std::string> argv, std::string working_folder)>;

  struct Claim {
    // Another program holds the name and took this start: end with status 0.
    bool handed_over = false;
    // Holds the name until destroyed; null without a session bus (this start runs on its own).
    std::unique_ptr<SingleInstance> instance;
  };

  [[nodiscard]] static Claim claim(std::string_view identifier, std::span<const std::string> argv);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hand-overs that arrive before a callback is set are answered and dropped.
  void set_callback(Callback callback) { callback_ = std::move(callback); }

private:
  SingleInstance(GDBusConnection* bus, std::string name, guint registration)
      : bus_(bus), name_(std::move(name)), registration_(registration) {}

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
  void accept(GVariant* parameters);

  // Constant after construction.
  GDBusConnection* bus_;
  std::string name_;
  guint registration_;
  // Main thread only.
  Callback callback_;
};

// Hands the token to the window system for the window that is about to be raised.
void apply_activation_token(GtkWindow* window, const std::string& token);

} // namespace tessalytack::desktop
