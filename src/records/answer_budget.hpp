// Keeping a list answer within a byte budget: how many leading values of a list fit, each measured
// with the program's one compact writer, the one that writes the answer. Pure; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstddef>
#include <span>

namespace tessalytack::records {

// How many leading values fit in an answer of at most `budget` bytes whose other members take
// `frame`: a running total starts at `frame`, each value adds its compact length plus one byte for
// its separator, and the count stops before the first value that takes the total past `budget`.
template <class J>
[[nodiscard]] std::size_t fit_in_budget(std::span<const J> values, std::size_t frame, std::size_t budget) {
  std::size_t total = frame;
  for (std::size_t i = 0; i < values.size(); ++i) {
    total += compact_json(values[i]).size() + 1;
    if (total > budget)
      return i;
  }
  return values.size();
}

} // namespace tessalytack::records
