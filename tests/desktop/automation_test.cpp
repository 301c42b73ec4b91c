// The test-only admission of loopback pages and feeds: only a driven window whose tests ask for it
// gets it, and even then the local networks stay refused. The same for the update check's trust
// in a test's own certificate authority.
#include "desktop/automation.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessalytack::desktop {
namespace {

// Checks that the automation hooks return a value only when automation is on and the matching
// environment variable holds something usable. The hooks take just the Automation value and read
// the rest from the environment, so each test sets or unsets the variable before it calls them. An
// empty optional means that nothing is admitted or read.
constexpr const char* kVariable = "TESSALYTACK_AUTOMATION_LOOPBACK_PAGES";

TEST(AutomationLoopback, OnlyADrivenWindowThatAsksForItAdmitsLoopback) {
  struct Case {
    Automation automation;
    std::optional<std::string> variable;
    bool admitted;
  };
  // Only the exact text "1" counts: an empty value and "true" are refused, and "1" does nothing
  // while automation is off.
  const Case cases[] = {
      {Automation::off, std::nullopt, false}, {Automation::off, "1", false},
      {Automation::on, std::nullopt, false},  {Automation::on, "", false},
      {Automation::on, "true", false},        {Automation::on, "1", true},
  };
  for (const Case& each : cases) {
    testing::ScopedEnv env;
    // Unsetting is explicit, so a value inherited from the shell cannot change what the nullopt
    // cases test.
    if (each.variable)
      env.set(kVariable, *each.variable);
    else
      env.unset(kVariable);
    const std::string seen =
        std::string(each.automation == Automation::on ? "on" : "off") + " with " + each.variable.value_or("(unset)");
    EXPECT_EQ(automation_feed_filter(each.automation).has_value(), each.admitted) << seen;
    EXPECT_EQ(automation_reader_limits(each.automation).has_value(), each.admitted) << seen;
  }
}

TEST(AutomationLoopback, TheAdmissionTakesLoopbackAndPublicAddressesButNoLocalNetwork) {
  testing::ScopedEnv env;
  env.set(kVariable, "1");
  const auto feeds = automation_feed_filter(Automation::on);
  const auto reader = automation_reader_limits(Automation::on);
  ASSERT_TRUE(feeds && reader);
  // Admitting loopback leaves the body limit equal to that of the offline reader.
  EXPECT_EQ(reader->max_body_bytes, net::reader_offline_limits.max_body_bytes);
  const std::pair<const char*, bool> addresses[] = {
      {"127.0.0.1", true}, {"127.20.0.9", true},    {"::1", true},         {"93.184.216.34", true},
      {"10.0.0.1", false}, {"192.168.1.20", false}, {"172.16.0.1", false}, {"169.254.1.1", false},
      {"0.0.0.0", false},  {"fe80::1", false},      {"fc00::1", false},
  };
  for (const auto& [text, admitted] : addresses) {
    const auto address = net::IpAddress::from_text(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ((*feeds)(*address), admitted) << text;
    EXPECT_EQ(reader->address_filter(*address), admitted) << text;
  }
}

TEST(AutomationTrust, TheUpdateAuthorityIsReadOnlyInADrivenWindow) {
  testing::TempDir dir;
  testing::write_file(dir / "authority.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  struct Case {
    Automation automation;
    std::optional<std::string> file;
    bool read;
  };
  // An empty path, a missing file and a folder all give an empty result, just like an unset
  // variable.
  const std::vector<Case> cases = {
      {Automation::off, (dir / "authority.pem").string(), false},
      {Automation::on, (dir / "authority.pem").string(), true},
      {Automation::on, std::nullopt, false},
      {Automation::on, "", false},
      {Automation::on, (dir / "missing.pem").string(), false},
      {Automation::on, dir.path().string(), false},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    if (c.file)
      env.set("TESSALYTACK_AUTOMATION_CA_FILE", *c.file);
    else
      env.unset("TESSALYTACK_AUTOMATION_CA_FILE");
    const std::optional<std::string> authority = automation_update_authority(c.automation);
    EXPECT_EQ(authority.has_value(), c.read) << c.file.value_or("(unset)");
    if (authority) {
      // The text must come back exactly as it stands in the file, markers included.
      EXPECT_EQ(*authority, testing::read_file(dir / "authority.pem"));
    }
  }
}

} // namespace
} // namespace tessalytack::desktop
