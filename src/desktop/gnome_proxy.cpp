/*
 * Reads the proxy mode from GNOME's settings and answers false at the first thing that is absent.
 */
#include "desktop/gnome_proxy.hpp"

#include <gio/gio.h>

#include <string_view>

namespace tessalytack::desktop {

bool gnome_proxy_set() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source)
    return false;
  // GLib aborts the program when settings are created for a missing schema or a missing key is
  // read, so both are checked first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema)
    return false;
  const bool has_mode = g_settings_schema_has_key(schema, "mode");
  GSettings* settings = has_mode ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
  // The settings object holds its own reference to the schema.
  g_settings_schema_unref(schema);
  if (!settings)
    return false;
  gchar* mode = g_settings_get_string(settings, "mode");
  // A mode of "manual" or "auto" gives true, "none" gives false.
  const bool set = mode && std::string_view(mode) != "none";
  g_free(mode);
  g_object_unref(settings);
  return set;
}

} // namespace tessalytack::desktop
