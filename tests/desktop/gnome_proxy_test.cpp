/*
 * Checks when desktop proxy settings make shell::system_proxy report a proxy, with gnome_proxy_set
 * passed in as the GNOME probe. One test moves through a fixed sequence of environment, GNOME mode
 * and kioslaverc states, so each expectation depends on what the earlier steps left behind.
 */
#include "desktop/gnome_proxy.hpp"
#include "shell/system_facts.hpp"

#include "support/temp_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace tessalytack::desktop {
namespace {

namespace fs = std::filesystem;

// GIO keeps the settings in memory for this test program, set before its first use of them.
class DesktopProxy : public testing::TempEnvTest {
protected:
  static void SetUpTestSuite() { g_setenv("GSETTINGS_BACKEND", "memory", TRUE); }

  // A proxy variable inherited from the developer's shell would override the desktop settings and
  // fail the first expectation.
  DesktopProxy() {
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      xdg_.env().unset(variable);
  }

  // False when this system has no GNOME proxy schema.
  bool set_gnome_mode(const char* mode) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // Looked up first because g_settings_new aborts the whole process when the schema is not
    // installed.
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema)
      return false;
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    g_settings_set_string(settings, "mode", mode);
    g_object_unref(settings);
    return true;
  }
};

TEST_F(DesktopProxy, GnomeOrKdeSettingsCountOnlyWithoutAProxyVariable) {
  if (!set_gnome_mode("manual"))
    GTEST_SKIP() << "no GNOME proxy schema here";
  EXPECT_TRUE(shell::system_proxy(gnome_proxy_set));
  xdg_.env().set("http_proxy", "");
  EXPECT_TRUE(shell::system_proxy(gnome_proxy_set)) << "an empty variable is no proxy";
  xdg_.env().set("HTTPS_PROXY", "http://127.0.0.1:9");
  EXPECT_FALSE(shell::system_proxy(gnome_proxy_set));
  // Left set, this variable would keep hiding the desktop settings from the checks below.
  xdg_.env().unset("HTTPS_PROXY");

  // With GNOME out of the way, a true result below can come only from kioslaverc.
  ASSERT_TRUE(set_gnome_mode("none"));
  fs::create_directories(xdg_.config_home());
  EXPECT_FALSE(shell::system_proxy(gnome_proxy_set));
  testing::write_file(xdg_.config_home() / "kioslaverc", "[Proxy Settings]\nProxyType=1\n");
  EXPECT_TRUE(shell::system_proxy(gnome_proxy_set));
  // Having a ProxyType entry is not enough: 1 counts as a proxy, 4 does not.
  testing::write_file(xdg_.config_home() / "kioslaverc", "[Proxy Settings]\nProxyType=4\n");
  EXPECT_FALSE(shell::system_proxy(gnome_proxy_set));
}

} // namespace
} // namespace tessalytack::desktop
