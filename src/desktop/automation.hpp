// Test-only automation: lets WebKitWebDriver drive the real window. Off unless the program is
// started with --automation. Main thread only.
#pragma once

#include "commands/file_dialogs.hpp"
#include "desktop/interface_view.hpp"
#include "interface/app_context.hpp"
#include "net/fetch_limits.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tessalytack::desktop {

inline constexpr std::string_view kAutomationFlag = "--automation";

[[nodiscard]] Automation automation_requested(std::span<const std::string> args);

// Allows automation on the context; a session that starts is given the application's name and
// version and, whenever it asks for a web view, the interface's own view.
void allow_automation(WebKitWebContext* context, const interface::AppRecord& app, InterfaceView& view);

// A driven window cannot answer the system's file dialogs. With automation on and
// TESSALYTACK_AUTOMATION_FILES naming a folder, the dialogs answer from that folder instead: an
// open dialog takes the path written in the folder's file "open" (closed without a choice while
// there is none), a save dialog the proposed name inside the folder. Null otherwise.
[[nodiscard]] std::shared_ptr<commands::FileDialogs> automation_file_dialogs(Automation automation);

// A driven window's tests serve their pages from this machine. With automation on and
// TESSALYTACK_AUTOMATION_LOOPBACK_PAGES set to "1", the reader's page fetch also admits loopback
// addresses (never the local networks); nothing otherwise.
[[nodiscard]] std::optional<net::FetchLimits> automation_reader_limits(Automation automation);

// The same admission for feeds, under the same variable: following one (the link and feed
// previews and the follow itself) and fetching the followed feeds; and for the link check's
// checks. Nothing otherwise.
[[nodiscard]] std::optional<net::AddressFilter> automation_feed_filter(Automation automation);

// A driven window's tests serve the update manifest from this machine over TLS, with a certificate
// authority of their own. With automation on and TESSALYTACK_AUTOMATION_CA_FILE naming a PEM file,
// its text, which the update check then trusts besides the system's authorities; nothing
// otherwise, and nothing (with a line on standard error) when the file cannot be read.
[[nodiscard]] std::optional<std::string> automation_update_authority(Automation automation);

} // namespace tessalytack::desktop
