// Starting a program that outlives the companion: in a new session, in "/", with null standard
// streams, no descriptor of ours from 3 up and the broken-pipe signal at its default. Through
// posix_spawn, so nothing runs between fork and exec in a threaded caller. Any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tessalytack::companion_client {

enum class Lookup : bool { as_given, search_path };

// The started child's id; the caller reaps it or leaves it. The system's error when it could not
// start, the failure to find or execute the program included.
[[nodiscard]] std::expected<pid_t, std::error_code>
start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments, Lookup lookup);

} // namespace tessalytack::companion_client
