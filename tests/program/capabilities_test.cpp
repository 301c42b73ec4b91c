#include "capabilities.hpp"

#include <gtest/gtest.h>

namespace tessalytack::capabilities {
namespace {

TEST(Capabilities, DesktopRecordIsCompactInFieldOrder) {
  EXPECT_EQ(app_info_json(kAppInfo),
            R"({"platform":"desktop","capabilities":{"file_manager":true,"tray":true,"autostart":true,)"
            R"("updates":"self","browser_capture":true,"mcp":true,"quit":true,"folder_picker":true,)"
            R"("share_intake":false,"haptics":false,"icon_service":true}})");
}

TEST(Capabilities, UpdatesAreOfferedOnlyWithAnUpdateHost) {
  EXPECT_EQ(app_info(true).capabilities.updates, UpdateSource::self);
  EXPECT_EQ(app_info(false).capabilities.updates, UpdateSource::none);
  EXPECT_NE(app_info_json(app_info(false)).find(R"("updates":"none")"), std::string::npos);
}

TEST(Capabilities, InitScriptDefinesANonConfigurableValue) {
  const std::string script = capabilities_init_script(kAppInfo);
  EXPECT_TRUE(script.starts_with("Object.defineProperty(window, '__TESSALY__', { value: "));
  EXPECT_TRUE(script.ends_with("), configurable: false });"));
  EXPECT_NE(script.find(app_info_json(kAppInfo)), std::string::npos);
}

} // namespace
} // namespace tessalytack::capabilities
