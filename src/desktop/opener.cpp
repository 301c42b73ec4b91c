/*
 * Hands a file or an address to the desktop and turns a failure into text for the caller. Showing
 * a file is a blocking call over the shared session bus, so success means the file manager
 * replied. Opening a target only starts a launcher process, so success says nothing about what the
 * launcher does afterwards.
 */
#include "desktop/opener.hpp"

#include "desktop/gobject_ptr.hpp"
#include "desktop/session_bus.hpp"

#include <gio/gio.h>

#include <system_error>
#include <vector>

namespace tessalytack::desktop {
namespace {

constexpr int kFileManagerTimeoutMs = 10000;

struct Launcher {
  const char* program;
  std::vector<const char*> before_target;
};

} // namespace

std::expected<void, std::string> show_file_in_folder(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error || !std::filesystem::exists(absolute, error))
    return std::unexpected("the file " + file.string() + " does not exist");
  GError* raw_error = nullptr;
  GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw_error));
  GErrorPtr uri_error(raw_error);
  if (!uri)
    return std::unexpected(std::string(uri_error ? uri_error->message : "the path cannot be shown"));
  GDBusConnection* bus = session_bus();
  if (!bus)
    return std::unexpected(std::string("no file manager answered: the session bus cannot be reached"));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  raw_error = nullptr;
  // The flags allow auto-start, so the bus may launch a file manager that is not running yet; the
  // timeout covers that wait too. Building the message consumes `uris`, so the builder needs no
  // clearing.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw_error);
  GErrorPtr call_error(raw_error);
  if (!reply)
    return std::unexpected("no file manager answered: " + std::string(call_error ? call_error->message : "no reply"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> open_with_default_handler(std::string_view target) {
  static const Launcher launchers[] = {
      {"xdg-open", {}},      {"gio", {"open"}},     {"gnome-open", {}},
      {"kde-open6", {"--"}}, {"kde-open5", {"--"}}, {"kde-open", {"--"}},
  };
  // A string_view need not end in NUL, but argv entries must; this copy has to live until the
  // spawn returns.
  const std::string text(target);
  std::string last_error = "no launcher could be started";
  for (const Launcher& launcher : launchers) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launcher.program));
    for (const char* arg : launcher.before_target)
      argv.push_back(const_cast<char*>(arg));
    // For gio the finished argv is gio, open, target, null; for kde-open it is kde-open, --,
    // target, null.
    argv.push_back(const_cast<char*>(text.c_str()));
    argv.push_back(nullptr);
    GError* raw_error = nullptr;
    // Without DO_NOT_REAP the launcher is reaped by GLib's intermediate child.
    const gboolean started =
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    // GLib also reports a failed exec here, so a launcher missing from PATH moves the loop on to
    // the next one. If none starts, the caller gets the error of the last attempt.
    if (started)
      return {};
    if (error)
      last_error = error->message;
  }
  return std::unexpected(last_error);
}

} // namespace tessalytack::desktop
