/*
 * Pins how the command line is read before a normal start: which first argument selects a
 * registration mode, which lists the native host leaves alone, and whether autostart launched the
 * program. The lists differ: registration_mode expects the mode in first place, while
 * started_by_autostart is given lists that begin with the program's name.
 */
#include "main_args.hpp"
#include "native_host/modes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack {
namespace {

using Args = std::vector<std::string>;

TEST(MainArgs, OnlyTheExactFirstArgumentSelectsAMode) {
  struct Case {
    Args args;
    std::optional<RegistrationMode> mode;
  };
  // Only a whole, case-sensitive match in first place counts. With --autostart in front,
  // --register-host selects nothing, while extra arguments after a mode do no harm.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--register-host"}, RegistrationMode::register_host},
      {{"--register-host", "more", "args"}, RegistrationMode::register_host},
      {{"--unregister-host"}, RegistrationMode::unregister_host},
      {{"--package-manifests", "deb", "/root"}, RegistrationMode::package_manifests},
      {{"--autostart", "--register-host"}, std::nullopt},
      {{"--REGISTER-HOST"}, std::nullopt},
      {{"--register-host=1"}, std::nullopt},
      {{"--register-hos"}, std::nullopt},
      {{" --register-host"}, std::nullopt},
      {{"--autostart"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty list has no front() to read, so its trace gets a fixed label.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    EXPECT_EQ(registration_mode(c.args), c.mode);
  }
}

TEST(MainArgs, NormalStartIsNotHandled) {
  EXPECT_EQ(native_host::main_args(Args{}), std::nullopt);
  EXPECT_EQ(native_host::main_args(Args{"https://example.com/"}), std::nullopt);
}

TEST(MainArgs, AutostartAnywhereButExactly) {
  EXPECT_TRUE(started_by_autostart(Args{"tessalytack", "--autostart"}));
  EXPECT_TRUE(started_by_autostart(Args{"tessalytack", "a", "--autostart", "b"}));
  EXPECT_FALSE(started_by_autostart(Args{"tessalytack", "--AUTOSTART"}));
  EXPECT_FALSE(started_by_autostart(Args{"tessalytack", "--autostart=1"}));
  EXPECT_FALSE(started_by_autostart(Args{"tessalytack"}));
}

} // namespace
} // namespace tessalytack
