// What the one-line cleaner does to each character of a name, so that a list of cleaned names can
// show the characters it dropped or replaced. Any thread.
#pragma once

#include "records/activity.hpp"

#include <string_view>
#include <vector>

namespace tessalytack::lists {

// Every character of the text in order with its verdict: control and invisible format characters
// (those clean_line drops) are dropped, white space at either end is dropped, and of each run of white space between
// visible characters one stays as a space (a U+0020 of the run unchanged, else the run's first
// character replaced) while the rest are dropped. Line breaks and tabs count as white space, as
// in clean_line. A byte that is not UTF-8 is a dropped U+FFFD.
[[nodiscard]] std::vector<records::MarkedChar> collapse_whitespace(std::string_view text);

} // namespace tessalytack::lists
