/*
 * Maps error codes to their wire texts and back through one table indexed by the enum's value, so
 * the table must keep the enum's declaration order.
 */
#include "sync/protocol/wire_error_code.hpp"

#include <array>

namespace tessalytack::sync {
namespace {

constexpr std::array<std::string_view, 8> kCodes = {"update_needed", "clock_skew", "rejected", "bad_signature",
                                                    "expired",       "busy",       "outdated", "unknown"};

} // namespace

std::string_view wire_error_code_text(WireErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

WireErrorCode wire_error_code_from_text(std::string_view text) {
  // The last entry is left out because the fallback gives the same answer.
  for (std::size_t i = 0; i + 1 < kCodes.size(); ++i)
    if (kCodes[i] == text)
      return static_cast<WireErrorCode>(i);
  return WireErrorCode::unknown;
}

} // namespace tessalytack::sync
