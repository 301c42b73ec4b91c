// Position keys: base-62 fractional order keys that place a collection among its siblings,
// so a move or an insert writes one row instead of renumbering. Pure functions, any thread.
//
// A key is valid when it is non-empty, every character is one of 0-9, A-Z, a-z, and it does not
// end in '0'. Keys compare byte by byte, exactly as SQLite compares text by default.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

inline constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The digit value 0-61 of an alphabet character; any other byte counts as 0.
[[nodiscard]] int key_digit(unsigned char byte);

[[nodiscard]] bool is_valid_key(std::string_view key);

// One key above `lower` and below `upper`. An absent lower bound acts as the empty text, an absent
// or empty upper bound as "past the last digit". The bounds are not checked: with valid bounds
// lower < upper the answer is a valid key strictly between them; equal bounds, or an upper bound
// that is a prefix of the lower, give a key above the lower. An upper bound holding any byte
// outside ASCII is treated as absent, so the answer is always plain ASCII text.
[[nodiscard]] std::string key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper);

// `count` keys in ascending order between the bounds. The middle key is made first and each half
// recurses, which keeps keys short (1,000 keys between absent bounds need at most two characters).
[[nodiscard]] std::vector<std::string> keys_between(std::optional<std::string_view> lower,
                                                    std::optional<std::string_view> upper, std::size_t count);

struct KeyRepair {
  std::size_t position; // index into the list given to repair_keys
  std::string key;
  bool operator==(const KeyRepair&) const = default;
};

// The keys to write so that a sibling list (keys in shown order; absent = no key) becomes valid
// and strictly increasing while the longest increasing run of valid keys stays untouched.
// Answers only the positions that change, in ascending order.
[[nodiscard]] std::vector<KeyRepair> repair_keys(std::span<const std::optional<std::string>> keys);

[[nodiscard]] bool any_valid_key(std::span<const std::optional<std::string>> keys);

} // namespace tessalytack::library
