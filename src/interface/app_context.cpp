/*
 * Supplies the shell's start-up values and two conversions that go with them. The policy is kept
 * as a list of directives and becomes header text only in content_security_policy(), where the
 * caller's script hashes are mixed in. Operation names from the page are turned into enumerators
 * through a constant table, so no function here shares changing state.
 */
#include "interface/app_context.hpp"

#include <algorithm>

namespace tessalytack::interface {
namespace {

struct OperationName {
  ShellOperation operation;
  std::string_view name;
};

// Pairs each enumerator with the exact text the page sends. A new operation needs a row here to be
// found by name, and its own entry in the granted list below.
constexpr std::array<OperationName, 8> kOperationNames{{
    {ShellOperation::app_version, "app.version"},
    {ShellOperation::window_close, "window.close"},
    {ShellOperation::window_minimize, "window.minimize"},
    {ShellOperation::window_toggle_maximize, "window.toggleMaximize"},
    {ShellOperation::window_start_dragging, "window.startDragging"},
    {ShellOperation::window_is_maximized, "window.isMaximized"},
    {ShellOperation::window_is_visible, "window.isVisible"},
    {ShellOperation::window_set_theme, "window.setTheme"},
}};

} // namespace

// The text fields view string literals, so the returned context can be copied and kept without
// regard to lifetime.
AppContext build_app_context() {
  return AppContext{
      .app = {.product_name = "Tessaly Tack",
              .program_name = "tessalytack",
              .version = "0.1.0",
              .identifier = "app.tessaly.tack",
              .description = "Tessaly Tack desktop bookmark library"},
      .window = {.label = "main",
                 .title = "Tessaly Tack",
                 .width = 1200,
                 .height = 800,
                 .min_width = 800,
                 .min_height = 550,
                 .decorated = false,
                 .resizable = true,
                 .visible_at_creation = false},
      // The bridge travels over the web view's script messages, not over a fetchable scheme, so
      // connect-src needs nothing beyond 'self'.
      .policy = {{"default-src", {"'self'"}},
                 {"script-src", {"'self'"}},
                 {"style-src", {"'self'"}},
                 {"font-src", {"'self'"}},
                 {"connect-src", {"'self'"}},
                 {"img-src", {"'self'", "data:", "tvimg:", "http://tvimg.localhost", "https:", "http:"}},
                 {"object-src", {"'none'"}},
                 {"base-uri", {"'none'"}},
                 {"form-action", {"'none'"}},
                 {"frame-ancestors", {"'none'"}},
                 {"frame-src", {"'none'"}}},
      .granted = {ShellOperation::app_version, ShellOperation::window_close, ShellOperation::window_minimize,
                  ShellOperation::window_toggle_maximize, ShellOperation::window_start_dragging,
                  ShellOperation::window_is_maximized, ShellOperation::window_is_visible,
                  ShellOperation::window_set_theme},
  };
}

// Sources are written as given, quotes included. With default-src and script-src both 'self' and
// one hash, the result is "default-src 'self'; script-src 'self' 'sha256-…'".
std::string content_security_policy(std::span<const CspDirective> policy, std::span<const std::string> script_hashes) {
  std::string header;
  for (const CspDirective& directive : policy) {
    if (!header.empty())
      header += "; ";
    header += directive.name;
    for (std::string_view source : directive.sources) {
      header += ' ';
      header += source;
    }
    // The hashes attach to this directive only; a policy without script-src leaves them out of the
    // header.
    if (directive.name == "script-src")
      for (const std::string& hash : script_hashes) {
        header += ' ';
        header += hash;
      }
  }
  return header;
}

// The match is exact and case-sensitive. A result says only that the operation exists; whether it
// is granted is not looked at here.
std::optional<ShellOperation> shell_operation_named(std::string_view name) {
  auto found = std::ranges::find(kOperationNames, name, &OperationName::name);
  if (found == kOperationNames.end())
    return std::nullopt;
  return found->operation;
}

} // namespace tessalytack::interface
