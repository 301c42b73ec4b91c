// The domain of a bookmark's address: the host without one leading "www.". Stored with each
// bookmark and computed the same way inside SQL. Pure and allocation-light; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::metadata {

// The host, lower-cased, without one leading "www."; "unknown" when the address does not
// parse or has no host. Never fails.
[[nodiscard]] std::string domain_of_url(std::string_view url);

// domain_of_url written into out (replaced), reusing its buffer.
void domain_of_url_into(std::string_view url, std::string& out);

} // namespace tessalytack::metadata
