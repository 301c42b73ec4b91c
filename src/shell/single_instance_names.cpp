/*
 * Builds the bus names for the hand-over between two starts and gathers what travels with it: the
 * activation token and the working folder, the latter repaired to valid UTF-8.
 */
#include "shell/single_instance_names.hpp"

#include "url/percent_encode.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tessalytack::shell {

std::string single_instance_name(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

std::string single_instance_object_path(std::string_view name) {
  std::string path = "/";
  // For example, "org.my-app.SingleInstance" becomes "/org/my_app/SingleInstance"; D-Bus object
  // paths do not allow "-" or ".".
  for (char c : name)
    path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

std::optional<std::string> activation_token_from_environment() {
  auto valid = [](const char* value) { return value && url::is_valid_utf8(value); };
  const char* xdg = std::getenv("XDG_ACTIVATION_TOKEN");
  // A value with invalid UTF-8 counts as unset, so the older variable is still tried.
  if (valid(xdg))
    return xdg[0] ? std::optional<std::string>(xdg) : std::nullopt;
  const char* startup = std::getenv("DESKTOP_STARTUP_ID");
  if (valid(startup) && startup[0])
    return std::string(startup);
  return std::nullopt;
}

std::optional<std::string> activation_token_in(std::span<const std::string> argv) {
  for (const std::string& arg : argv) {
    if (arg.size() >= kActivationTokenPrefix.size() && arg.starts_with(kActivationTokenPrefix)) {
      std::string token = arg.substr(kActivationTokenPrefix.size());
      return token.empty() ? std::nullopt : std::optional<std::string>(std::move(token));
    }
  }
  return std::nullopt;
}

std::string working_folder_text() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()))
      return valid_utf8(buffer.data());
    // Only a too small buffer is worth another try. It doubles from 4096 bytes, and the last size
    // tried is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20))
      return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  url::append_utf8_repaired(out, text);
  return out;
}

} // namespace tessalytack::shell
