// The capabilities record the page reads from window.__TESSALY__: what this build and platform can do.
// Constant; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tessalytack::capabilities {

enum class Platform : std::uint8_t { desktop, android, ios };
enum class UpdateSource : std::uint8_t { self, store, none };

struct Capabilities {
  bool file_manager;
  bool tray;
  bool autostart;
  UpdateSource updates;
  bool browser_capture;
  bool mcp;
  bool quit;
  bool folder_picker;
  bool share_intake;
  bool haptics;
  bool icon_service;
  // Whether the build has a feedback service to send messages to.
  bool feedback;
};

struct AppInfo {
  Platform platform;
  Capabilities capabilities;
};

// What this desktop build offers with its built-in updater.
constexpr AppInfo kAppInfo{
    .platform = Platform::desktop,
    .capabilities = {.file_manager = true,
                     .tray = true,
                     .autostart = true,
                     .updates = UpdateSource::self,
                     .browser_capture = true,
                     .mcp = true,
                     .quit = true,
                     .folder_picker = true,
                     .share_intake = false,
                     .haptics = false,
                     .icon_service = true,
                     .feedback = true},
};

enum class Updater : std::uint8_t { configured, absent };
enum class FeedbackHost : std::uint8_t { configured, absent };

// The record of this run: the built-in update check and installation only when it has an update
// host to ask (and a key to check the answers with), otherwise no updates are offered; sending
// feedback only when it has a feedback service.
[[nodiscard]] constexpr AppInfo app_info(Updater updater, FeedbackHost feedback) {
  AppInfo info = kAppInfo;
  info.capabilities.updates = updater == Updater::configured ? UpdateSource::self : UpdateSource::none;
  info.capabilities.feedback = feedback == FeedbackHost::configured;
  return info;
}

// Compact JSON with the keys in the record's order; the page compares against it byte for byte.
std::string app_info_json(const AppInfo& info);

// The script that defines window.__TESSALY__ as a deeply frozen, non-configurable value before the page runs.
std::string capabilities_init_script(const AppInfo& info);

} // namespace tessalytack::capabilities
