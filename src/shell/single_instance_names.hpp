// The names and texts of the hand-over from a second start to the running program over the
// session bus, and the choices the running program makes from the handed-over arguments.
// Pure except where the environment is read; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::shell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMember = "ExecuteCallback";
inline constexpr std::string_view kActivationTokenPrefix = "--activation-token=";

// The application identifier followed by ".SingleInstance".
[[nodiscard]] std::string single_instance_name(std::string_view identifier);

// "/" and the name with every "." turned into "/" and then every "-" into "_".
[[nodiscard]] std::string single_instance_object_path(std::string_view name);

// XDG_ACTIVATION_TOKEN when set and not empty; when it is not set at all, DESKTOP_STARTUP_ID
// when set and not empty. A set but empty XDG_ACTIVATION_TOKEN means no token.
[[nodiscard]] std::optional<std::string> activation_token_from_environment();

// The token carried by the first "--activation-token=…" argument (program path included), when
// it is not empty.
[[nodiscard]] std::optional<std::string> activation_token_in(std::span<const std::string> argv);

// The working folder as text, invalid UTF-8 replaced; empty when it cannot be had.
[[nodiscard]] std::string working_folder_text();

// Text made valid UTF-8, so that it can travel as a D-Bus string.
[[nodiscard]] std::string valid_utf8(std::string_view text);

} // namespace tessalytack::shell
