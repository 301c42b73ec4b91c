// What every text and list in an answer to an AI assistant passes through: control,
// bidirectional and invisible characters dropped, texts cut to a number of characters, lists cut
// so that no answer grows past 64 KiB. Pure; any thread.
#pragma once

#include "records/answer_budget.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::mcp_tools {

// The text without C0 controls (tab and line feed stay), DEL and the C1 controls, the zero-width
// and direction marks, the bidirectional embeddings and isolates, the byte-order mark and the
// invisible tag characters (U+E0000 to U+E007F), which could carry words the person never sees.
// Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string clean_text(std::string_view text);

// The cleaned text, or its first `limit` characters (Unicode scalar values) and "…" when it is
// longer.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit);

// What an answer may hold: 1,024 bytes for its frame and, for each listed item, its compact JSON
// length and one byte for the separator.
inline constexpr std::size_t kAnswerBudget = 65536;
inline constexpr std::size_t kAnswerFrame = 1024;

// How many leading items fit in one answer, measured with the writer that writes the answer.
template <class J> [[nodiscard]] std::size_t fit_answer_budget(std::span<const J> items) {
  return records::fit_in_budget(items, kAnswerFrame, kAnswerBudget);
}

} // namespace tessalytack::mcp_tools
