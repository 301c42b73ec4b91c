// The program's own session-bus connection, opened once on first use and kept to the end of the
// process, and the name-owner test made over it. Any thread; the calls block.
#pragma once

#include "commands/shell_port.hpp"

#include <gio/gio.h>

#include <string_view>

namespace tessalytack::desktop {

// Null when the session bus cannot be reached; later calls do not try again.
[[nodiscard]] GDBusConnection* session_bus();

[[nodiscard]] commands::NameOwner bus_name_has_owner(std::string_view name);

} // namespace tessalytack::desktop
