/*
 * Checks the record of what the desktop program can do: its exact JSON text, the two capabilities
 * that depend on an updater or a feedback host, and the script that puts the record on the window.
 * The record's text is compared whole, so a renamed or moved key fails here.
 */
#include "capabilities.hpp"

#include <gtest/gtest.h>

namespace tessalytack::capabilities {
namespace {

TEST(Capabilities, DesktopRecordIsCompactInFieldOrder) {
  EXPECT_EQ(app_info_json(kAppInfo),
            R"({"platform":"desktop","capabilities":{"file_manager":true,"tray":true,"autostart":true,)"
            R"("updates":"self","browser_capture":true,"mcp":true,"quit":true,"folder_picker":true,)"
            R"("share_intake":false,"haptics":false,"icon_service":true,"feedback":true}})");
}

TEST(Capabilities, UpdatesAndFeedbackAreOfferedOnlyWithTheirHosts) {
  EXPECT_EQ(app_info(Updater::configured, FeedbackHost::configured).capabilities.updates, UpdateSource::self);
  EXPECT_TRUE(app_info(Updater::configured, FeedbackHost::configured).capabilities.feedback);
  const AppInfo bare = app_info(Updater::absent, FeedbackHost::absent);
  EXPECT_EQ(bare.capabilities.updates, UpdateSource::none);
  EXPECT_FALSE(bare.capabilities.feedback);
  EXPECT_NE(app_info_json(bare).find(R"("updates":"none")"), std::string::npos);
  EXPECT_TRUE(app_info_json(bare).ends_with(R"("feedback":false}})"));
  // The mixed case shows that the two switches are independent: without an updater the source is
  // none, yet feedback stays true.
  EXPECT_EQ(app_info(Updater::absent, FeedbackHost::configured).capabilities.updates, UpdateSource::none);
  EXPECT_TRUE(app_info(Updater::absent, FeedbackHost::configured).capabilities.feedback);
}

TEST(Capabilities, InitScriptDefinesANonConfigurableValue) {
  const std::string script = capabilities_init_script(kAppInfo);
  EXPECT_TRUE(script.starts_with("Object.defineProperty(window, '__TESSALY__', { value: "));
  // With configurable set to false, later scripts can neither delete the property nor define it
  // anew.
  EXPECT_TRUE(script.ends_with("), configurable: false });"));
  EXPECT_NE(script.find(app_info_json(kAppInfo)), std::string::npos);
}

} // namespace
} // namespace tessalytack::capabilities
