// The commands on the library's state: what its opening gave, and opening it again after a
// failure. Main thread; they answer at once.
#pragma once

#include "commands/dispatch.hpp"

namespace tessalytack::commands {

// Answers the current library status.
void run_get_library_status(Call call, const CommandContext& context);
// Starts a new open when the last one failed; answers null, the outcome comes as `library-status`.
void run_retry_library(Call call, const CommandContext& context);

} // namespace tessalytack::commands
