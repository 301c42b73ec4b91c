// The reason phrases of HTTP status codes, as the IANA registry gives them. Pure; any thread.
#pragma once

#include <string_view>

namespace tessalytack::net {

// "Too Many Requests" for 429; "<unknown status code>" for a number the registry has no phrase for.
[[nodiscard]] std::string_view status_phrase(long status);

} // namespace tessalytack::net
