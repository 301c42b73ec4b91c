// The codes of the `error` messages of both peer channels, and their JSON texts. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessalytack::sync {

enum class WireErrorCode : std::uint8_t {
  update_needed,
  clock_skew,
  rejected,
  bad_signature,
  expired,
  busy,
  outdated,
  unknown,
};

[[nodiscard]] std::string_view wire_error_code_text(WireErrorCode code);
// Every text outside the list, "unknown" included, reads as `unknown`: a newer peer's code
// still reads.
[[nodiscard]] WireErrorCode wire_error_code_from_text(std::string_view text);

} // namespace tessalytack::sync
