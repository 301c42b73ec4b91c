// The browser's native-messaging host: each frame from the extension (a 4-byte length in the
// machine's byte order, then that much JSON) goes to the desktop program as one envelope with the
// calling extension's identity, and its answer comes back as one frame. One message at a time,
// on the caller's thread.
#pragma once

#include "bin/companion_client/socket_client.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::native_messaging {

using companion_client::Json;

// The longest frame taken in; browsers also drop a longer one from the host.
inline constexpr std::size_t kMaxFrame = 1'048'576;
inline constexpr std::string_view kChromiumOrigin = "chrome-extension://";

// The calling extension from the program arguments after the program's name: a Chromium-family
// origin given first, else Firefox's extension id given second.
[[nodiscard]] std::optional<std::string> find_caller(std::span<const std::string> arguments);

// {"code":…,"message":…,"ok":false}
[[nodiscard]] Json host_error_reply(std::string_view code, std::string_view message);

// Whether the message may start the desktop program: an object whose "type" is "show", "search"
// or "capture".
[[nodiscard]] bool may_start(const Json& message);

// Serves frames from `in` to `out` until the input ends or the output fails; the exit status.
[[nodiscard]] int run_native_host(std::span<const std::string> arguments, int in, int out,
                                  const companion_client::ClientSettings& settings = {});

} // namespace tessalytack::native_messaging
