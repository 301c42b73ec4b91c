// Generates realistic bookmark addresses for the URL benchmarks: mostly https, hosts with and
// without "www.", some internationalised, IPv4 and IPv6, ports, paths, tracking and other
// query parameters, fragments, and a share of addresses that have no key. Deterministic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessalytack::bench {

[[nodiscard]] std::vector<std::string> generate_addresses(std::size_t count, std::uint32_t seed = 42);

} // namespace tessalytack::bench
