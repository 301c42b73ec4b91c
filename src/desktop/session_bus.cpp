#include "desktop/session_bus.hpp"

#include "desktop/gobject_ptr.hpp"

#include <cstring>
#include <mutex>
#include <string>

namespace tessalytack::desktop {
namespace {

constexpr int kCallTimeoutMs = 5000;

} // namespace

GDBusConnection* session_bus() {
  static std::once_flag opened;
  static GDBusConnection* connection = nullptr;
  std::call_once(opened, [] {
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The session's end is this process's end too; the connection must not exit it on its own.
    if (connection)
      g_dbus_connection_set_exit_on_close(connection, FALSE);
  });
  return connection;
}

commands::NameOwner bus_name_has_owner(std::string_view name) {
  GDBusConnection* bus = session_bus();
  if (!bus)
    return commands::NameOwner::failed;
  const std::string text(name);
  // GVariant aborts on texts that are no bus names; refuse them first.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      text.size() != std::strlen(text.c_str()) || !g_dbus_is_name(text.c_str()))
    return commands::NameOwner::failed;
  GError* raw_error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", text.c_str()), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!reply)
    return commands::NameOwner::failed;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned ? commands::NameOwner::yes : commands::NameOwner::no;
}

} // namespace tessalytack::desktop
