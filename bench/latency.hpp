// The percentiles a latency benchmark reports, from the times of its calls in microseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessalytack::bench {

// Sets the counters "p50_us", "p95_us" and so on, one for each percentile asked for.
inline void report_percentiles(benchmark::State& state, std::vector<double> micros,
                               std::initializer_list<int> percentiles = {50, 95}) {
  if (micros.empty())
    return;
  std::ranges::sort(micros);
  for (const int percentile : percentiles) {
    const auto index = std::min(micros.size() - 1, static_cast<std::size_t>(percentile / 100.0 * micros.size()));
    state.counters["p" + std::to_string(percentile) + "_us"] = micros[index];
  }
}

} // namespace tessalytack::bench
