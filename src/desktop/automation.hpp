// Test-only automation: lets WebKitWebDriver drive the real window. Off unless the program is
// started with --automation. Main thread only.
#pragma once

#include "desktop/interface_view.hpp"
#include "interface/app_context.hpp"

#include <span>
#include <string>

namespace tessalytack::desktop {

inline constexpr std::string_view kAutomationFlag = "--automation";

[[nodiscard]] Automation automation_requested(std::span<const std::string> args);

// Allows automation on the context; a session that starts is given the application's name and
// version and, whenever it asks for a web view, the interface's own view.
void allow_automation(WebKitWebContext* context, const interface::AppRecord& app, InterfaceView& view);

} // namespace tessalytack::desktop
