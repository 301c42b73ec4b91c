/*
 * Checks how the capture socket's path is made from a runtime folder and an optional pipe name.
 * The first two tests pass both values in directly, so they depend on no environment; the others
 * set the variables through a scoped environment and call the form that takes no arguments. A bad
 * pipe name falls back to the default socket name, while a missing runtime folder is an error with
 * one fixed message.
 */
#include "capture_server/socket_path.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::capture_server {
namespace {

constexpr std::string_view kNoFolder = "XDG_RUNTIME_DIR is not set: the capture socket has no private folder";

TEST(CaptureSocketPath, JoinsThePrivateFolderAndThePipeName) {
  using namespace std::string_literals;
  struct Case {
    std::optional<std::string> pipe;
    std::string_view path;
  };
  // A single dot inside a name passes, as in work.2, while two in a row do not. The s suffix on
  // the name with a zero byte matters: as a plain literal it would end at that byte and test "wo"
  // instead.
  const Case cases[] = {
      {std::nullopt, "/run/user/1000/tessalytack/capture.sock"},
      {"", "/run/user/1000/tessalytack/capture.sock"},
      {"a", "/run/user/1000/tessalytack/a.sock"},
      {"work", "/run/user/1000/tessalytack/work.sock"},
      {"work.2", "/run/user/1000/tessalytack/work.2.sock"},
      // Anything that could leave the private folder is refused like an empty name.
      {"../work", "/run/user/1000/tessalytack/capture.sock"},
      {"..", "/run/user/1000/tessalytack/capture.sock"},
      {"a..b", "/run/user/1000/tessalytack/capture.sock"},
      {"sub/work", "/run/user/1000/tessalytack/capture.sock"},
      {"/tmp/work", "/run/user/1000/tessalytack/capture.sock"},
      {"wo\0rk"s, "/run/user/1000/tessalytack/capture.sock"},
      {"w\xffork", "/run/user/1000/tessalytack/capture.sock"},
  };
  for (const Case& each : cases) {
    const auto path = capture_socket_path_from("/run/user/1000", each.pipe);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), each.path) << (each.pipe ? *each.pipe : "(unset)");
  }
}

TEST(CaptureSocketPath, FailsWithoutARuntimeFolder) {
  // Unset and empty count the same. The pipe name is a good one, so only the folder can cause the
  // failure.
  for (const auto runtime_dir : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    const auto path = capture_socket_path_from(runtime_dir, "work");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, SocketPathErrorKind::not_found);
    EXPECT_EQ(path.error().message, kNoFolder);
  }
}

TEST(CaptureSocketPath, ReadsTheEnvironment) {
  testing::ScopedEnv env;
  // Each step changes one variable and asks again, so an answer remembered from an earlier call
  // would fail here.
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  env.set("TESSALYTACK_PIPE", "work");
  EXPECT_EQ(capture_socket_path().value_or("failed"), "/run/user/7/tessalytack/work.sock");
  env.unset("TESSALYTACK_PIPE");
  EXPECT_EQ(capture_socket_path().value_or("failed"), "/run/user/7/tessalytack/capture.sock");
  env.set("XDG_RUNTIME_DIR", "");
  ASSERT_FALSE(capture_socket_path().has_value());
  EXPECT_EQ(capture_socket_path().error().message, kNoFolder);
  env.unset("XDG_RUNTIME_DIR");
  ASSERT_FALSE(capture_socket_path().has_value());
  EXPECT_EQ(capture_socket_path().error().message, kNoFolder);
}

// The test environment names the socket the rule finds, so later tests can listen where the
// companions look.
TEST(CaptureSocketPath, IsWhereTheTestEnvironmentSaysItIs) {
  testing::ScopedXdgEnv env;
  EXPECT_EQ(capture_socket_path().value_or("failed"), env.pipe());
}

} // namespace
} // namespace tessalytack::capture_server
