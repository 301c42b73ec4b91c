#include "library/collections/position_keys.hpp"

#include <algorithm>

namespace tessalytack::library {
namespace {

// Stands for the digit one past 'z': the value of an absent upper bound.
constexpr int kPastLastDigit = 62;

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void spread_keys(std::optional<std::string_view> lower, std::optional<std::string_view> upper, std::size_t count,
                 std::vector<std::string>& out) {
  if (count == 0)
    return;
  const std::string middle = key_between(lower, upper);
  const std::size_t left = count / 2;
  spread_keys(lower, middle, left, out);
  out.push_back(middle);
  spread_keys(middle, upper, count - 1 - left, out);
}

} // namespace

int key_digit(unsigned char byte) {
  if (byte >= '0' && byte <= '9')
    return byte - '0';
  if (byte >= 'A' && byte <= 'Z')
    return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'z')
    return byte - 'a' + 36;
  return 0;
}

bool is_valid_key(std::string_view key) {
  return !key.empty() && key.back() != '0' &&
         std::ranges::all_of(key, [](char c) { return kKeyAlphabet.find(c) != std::string_view::npos; });
}

std::string key_between(std::optional<std::string_view> lower_bound, std::optional<std::string_view> upper_bound) {
  std::string_view lower = lower_bound.value_or(std::string_view{});
  // Copying bytes of a non-ASCII upper bound could split a character and leave text that is not
  // UTF-8; such a bound only comes from damaged data, and the repair replaces it anyway.
  std::optional<std::string_view> upper;
  if (upper_bound && !upper_bound->empty() && is_ascii(*upper_bound))
    upper = upper_bound;

  std::string out;
  if (upper) {
    // Past the end of the lower bound every digit counts as '0'.
    std::size_t same = 0;
    while (same < upper->size() && (*upper)[same] == (same < lower.size() ? lower[same] : '0'))
      ++same;
    if (same == upper->size()) {
      upper.reset();
    } else {
      out.append(upper->substr(0, same));
      lower.remove_prefix(std::min(same, lower.size()));
      upper->remove_prefix(same);
    }
  }

  for (;;) {
    const int low_digit = lower.empty() ? 0 : key_digit(static_cast<unsigned char>(lower.front()));
    const int high_digit = upper ? key_digit(static_cast<unsigned char>(upper->front())) : kPastLastDigit;
    if (high_digit - low_digit >= 2 || high_digit < low_digit) {
      const int sum = high_digit + low_digit;
      out += kKeyAlphabet[static_cast<std::size_t>(sum - sum / 2)];
      return out;
    }
    // Adjacent digits leave no room at this place: a longer upper bound still has room below
    // its own first character; otherwise keep the lower digit and go one place further.
    if (upper && upper->size() >= 2) {
      out += upper->front();
      return out;
    }
    out += kKeyAlphabet[static_cast<std::size_t>(low_digit)];
    if (!lower.empty())
      lower.remove_prefix(1);
    upper.reset();
  }
}

std::vector<std::string> keys_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                                      std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  spread_keys(lower, upper, count, keys);
  return keys;
}

std::vector<KeyRepair> repair_keys(std::span<const std::optional<std::string>> keys) {
  const std::size_t size = keys.size();
  auto valid_at = [&](std::size_t i) { return keys[i] && is_valid_key(*keys[i]); };

  // Longest strictly increasing run of valid keys; ties go to the earliest position so that
  // the result does not depend on anything but the list.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> run(size, 0);
  std::vector<std::size_t> predecessor(size, kNone);
  std::size_t chain_end = kNone;
  for (std::size_t i = 0; i < size; ++i) {
    if (!valid_at(i))
      continue;
    run[i] = 1;
    for (std::size_t j = 0; j < i; ++j) {
      if (run[j] == 0 || !(*keys[j] < *keys[i]))
        continue;
      if (run[j] + 1 > run[i]) {
        run[i] = run[j] + 1;
        predecessor[i] = j;
      }
    }
    if (chain_end == kNone || run[i] > run[chain_end])
      chain_end = i;
  }

  std::vector<bool> survives(size, false);
  for (std::size_t i = chain_end; i != kNone; i = predecessor[i])
    survives[i] = true;

  std::vector<KeyRepair> repairs;
  for (std::size_t start = 0; start < size;) {
    if (survives[start]) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < size && !survives[end])
      ++end;
    std::optional<std::string_view> lower;
    std::optional<std::string_view> upper;
    if (start > 0)
      lower = *keys[start - 1];
    if (end < size)
      upper = *keys[end];
    std::size_t position = start;
    for (std::string& key : keys_between(lower, upper, end - start))
      repairs.push_back({position++, std::move(key)});
    start = end;
  }
  return repairs;
}

bool any_valid_key(std::span<const std::optional<std::string>> keys) {
  return std::ranges::any_of(keys, [](const std::optional<std::string>& key) { return key && is_valid_key(*key); });
}

} // namespace tessalytack::library
