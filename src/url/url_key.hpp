// The URL key: the normalised form of a web address under which two saved links count as
// the same page, with the tracking-parameter test and the untidiness score that sit beside
// it. Pure and allocation-light (they run inside SQL functions on every write); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::url {

// Host (lower case, one leading "www." removed), ":port" when explicit and not the default,
// path without trailing "/", and the query pairs without tracking parameters, sorted and
// re-encoded. Absent for anything that is not an http or https address with a host.
[[nodiscard]] std::optional<std::string> url_key(std::string_view address);

// url_key written into out (replaced); false, with out empty, when there is no key.
// Reuses out's buffer, so a caller that keeps one allocates nothing in the steady state.
[[nodiscard]] bool url_key_into(std::string_view address, std::string& out);

// Names compared with ASCII letters lower-cased: "utm_…", and a fixed list of click ids.
[[nodiscard]] bool is_tracking_parameter(std::string_view name);

// 0 to 4, the lower the tidier: one each for plain http, a "www." host, a fragment, and
// tracking parameters in the query. An address that does not parse scores the maximum.
inline constexpr std::uint64_t unparsable_untidiness = UINT64_MAX;
[[nodiscard]] std::uint64_t address_untidiness(std::string_view address);

} // namespace tessalytack::url
