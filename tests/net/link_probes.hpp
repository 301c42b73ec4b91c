// Probes written out for the link-check tests, and printed readably when one differs.
#pragma once

#include "net/link_probe.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace tessalytack::net {

inline void PrintTo(const LinkProbe& probe, std::ostream* out) {
  *out << "{kind " << int(probe.kind) << ", " << probe.final_url << ", " << probe.status << ", "
       << probe.first_redirect_status.value_or(0) << ", " << probe.permanent << "}";
}

} // namespace tessalytack::net

namespace tessalytack::testing {

inline net::LinkProbe answered(std::string final_url, std::uint16_t status,
                               std::optional<std::uint16_t> first = std::nullopt, bool permanent = false) {
  return {.kind = net::LinkProbe::Answered,
          .final_url = std::move(final_url),
          .status = status,
          .first_redirect_status = first,
          .permanent = permanent};
}

} // namespace tessalytack::testing
