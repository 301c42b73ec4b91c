// The fixed configuration the desktop shell starts with: the application record, the window `main`,
// the page's content-security policy and the shell operations the page may call.
// Built once before the shell; read-only afterwards, any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::interface {

struct AppRecord {
  std::string_view product_name;
  std::string_view program_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
};

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  // The page draws its own title bar with window buttons.
  bool decorated;
  bool resizable;
  // Created hidden; start-up shows it unless started with --autostart.
  bool visible_at_creation;
};

// One directive of the content-security policy with its sources, in the order they are written.
struct CspDirective {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// Shell operations that the page in the window `main` may call, and only while it shows the
// embedded interface. Everything else the page reaches only through the program's commands.
// Event subscriptions live in the page's half of the bridge and need no operation.
enum class ShellOperation {
  app_version,
  window_close,
  window_minimize,
  window_toggle_maximize,
  window_start_dragging,
  window_is_maximized,
  window_is_visible,
  window_set_theme,
};

struct AppContext {
  AppRecord app;
  WindowConfig window;
  std::vector<CspDirective> policy;
  std::vector<ShellOperation> granted;
};

// The scheme under which the interface is served, and the origin the bridge accepts.
inline constexpr std::string_view kInterfaceScheme = "tack";
inline constexpr std::string_view kInterfaceOrigin = "tack://localhost";

AppContext build_app_context();

// The Content-Security-Policy header text: `script-src` gets the given hashes after 'self'.
std::string content_security_policy(std::span<const CspDirective> policy, std::span<const std::string> script_hashes);

// The shell operation named by the page's text ("window.minimize"), when it is one at all.
std::optional<ShellOperation> shell_operation_named(std::string_view name);

} // namespace tessalytack::interface
