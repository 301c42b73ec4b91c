// Where the capture socket lives: a private folder in the user's runtime folder, the same rule
// in the desktop program and both companions. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::capture_server {

enum class SocketPathErrorKind { not_found };

struct SocketPathError {
  SocketPathErrorKind kind = SocketPathErrorKind::not_found;
  std::string message;
};

inline constexpr std::string_view kDefaultSocketName = "capture.sock";

// The file name for a `TESSALYTACK_PIPE` value: the value and ".sock" when it is one plain file
// name in UTF-8, else the default name. A value holding "/", "..", or a NUL would place the socket
// outside the private folder, so it is refused like an empty one.
[[nodiscard]] std::string socket_file_name(std::optional<std::string_view> pipe);

// The path from the values of `XDG_RUNTIME_DIR` and `TESSALYTACK_PIPE` (absent when unset).
[[nodiscard]] std::expected<std::filesystem::path, SocketPathError>
capture_socket_path_from(std::optional<std::string_view> runtime_dir, std::optional<std::string_view> pipe);

// The same from the process environment.
[[nodiscard]] std::expected<std::filesystem::path, SocketPathError> capture_socket_path();

} // namespace tessalytack::capture_server
