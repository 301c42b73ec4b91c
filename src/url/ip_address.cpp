/*
 * Reads IPv4 and IPv6 text into numbers and writes the numbers back in one canonical form. The
 * host parser asks ends_in_a_number first; after a yes, the host has to pass parse_ipv4 or be
 * refused. Both share one reader for a single IPv4 number, while the dotted tail of an IPv6
 * address has a stricter reader of its own that takes plain decimal alone.
 */
#include "url/ip_address.hpp"

#include "url/percent_encode.hpp"

#include <optional>
#include <string>

namespace tessalytack::url {

namespace {

// Parses one dotted part: decimal, "0x" hex or leading-zero octal. Values past 2^32 are
// clamped, since any of them fails the range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty())
    return std::nullopt;
  unsigned radix = 10;
  // "0x" with no digits after it passes and reads as 0. A lone "0" is too short for either prefix
  // and stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (digit >= radix)
      return std::nullopt;
    value = value * radix + digit;
    // The cap, 2^36 - 1, keeps the next multiplication far from 64-bit overflow on long input, yet
    // lies above each limit that parse_ipv4 tests.
    if (value > 0xFFFFFFFFFull)
      value = 0xFFFFFFFFFull;
  }
  return value;
}

} // namespace

// Whether the last label (ignoring one trailing dot) is a number, which makes the whole
// host an IPv4 address or an error.
bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    if (input.size() == 1)
      return false;
    input.remove_suffix(1);
  }
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (last.empty())
    return false;
  bool all_digits = true;
  for (char c : last)
    all_digits = all_digits && c >= '0' && c <= '9';
  // Digits count even when the number is malformed: "09" is not valid octal, but a yes here makes
  // parse_ipv4 refuse the host instead of leaving it a domain. The second test adds hex such as
  // "0x1f".
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.')
    input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  size_t count = 0;
  while (true) {
    const size_t dot = input.find('.');
    // With no dot left, dot is npos and the part is all of the remaining text.
    const std::string_view part = input.substr(0, dot);
    if (count == 4)
      return std::unexpected(ParseError::invalid_ipv4);
    const auto number = parse_ipv4_number(part);
    if (!number)
      return std::unexpected(ParseError::invalid_ipv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos)
      break;
    input.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255)
      return std::unexpected(ParseError::invalid_ipv4);
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part fills all the bytes that the others leave, so with two parts it must be below
  // 2^24. "127.1" has last = 1, adds 127 << 24 and gives 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count))))
    return std::unexpected(ParseError::invalid_ipv4);
  std::uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i)
    address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void serialise_ipv4(std::uint32_t address, std::string& out) {
  out.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((address >> shift) & 0xFF));
    if (shift != 0)
      out.push_back('.');
  }
}

namespace {

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view input, size_t& pointer, Ipv6& address, size_t& piece) {
  // The caller makes sure that piece is at most 6, since this advances it by two. Success means
  // that the input is used up, so nothing can follow the tail.
  int numbers_seen = 0;
  while (pointer < input.size()) {
    int value = -1;
    if (numbers_seen > 0) {
      if (input[pointer] == '.' && numbers_seen < 4)
        ++pointer;
      else
        return false;
    }
    if (pointer >= input.size() || input[pointer] < '0' || input[pointer] > '9')
      return false;
    while (pointer < input.size() && input[pointer] >= '0' && input[pointer] <= '9') {
      // A value of -1 means no digit yet. A further digit after a leading 0 fails, so "01" is
      // refused.
      const int digit = input[pointer] - '0';
      if (value == -1)
        value = digit;
      else if (value == 0)
        return false;
      else
        value = value * 10 + digit;
      if (value > 255)
        return false;
      ++pointer;
    }
    // Two numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4)
      ++piece;
  }
  return numbers_seen == 4;
}

} // namespace

// Pieces are stored from the front as they are read. compress remembers the index just after the
// "::", and the pieces from there on move to the end once their number is known.
std::expected<Ipv6, ParseError> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  const auto at = [&](size_t index) { return index < input.size() ? input[index] : '\0'; };
  const auto fail = [] { return std::unexpected(ParseError::invalid_ipv6); };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':')
      return fail();
    pointer += 2;
    compress = ++piece;
  }
  while (pointer < input.size()) {
    if (piece == 8)
      return fail();
    if (input[pointer] == ':') {
      if (compress)
        return fail();
      ++pointer;
      // The "::" uses up one zero piece itself, so it cannot stand next to eight written pieces. A
      // second "::" is refused above.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && pointer < input.size() && hex_digit_value(input[pointer]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(input[pointer]));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.' && pointer < input.size()) {
      if (length == 0)
        return fail();
      // The digits just read as hex are really the first decimal number of the tail, so they are
      // read again from their start.
      pointer -= length;
      if (piece > 6)
        return fail();
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece))
        return fail();
      break;
    }
    if (pointer < input.size() && input[pointer] == ':') {
      // A single ":" at the end is refused. A closing "::" passes, as its second colon is left for
      // the branch above.
      ++pointer;
      if (pointer >= input.size())
        return fail();
    } else if (pointer < input.size()) {
      return fail();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", piece is 3 and compress is 2, so one swap moves the 2 from index 2 to index 7
    // and brings a zero back. Going from the last piece down keeps their order.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

void serialise_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  // Starting at 1 leaves a single zero piece written as "0", and the strict comparison below keeps
  // the first of equally long runs.
  size_t best_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t end = i;
    while (end < 8 && address[end] == 0)
      ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.clear();
  out.push_back('[');
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0)
      continue;
    ignore_zero = false;
    if (compress == i) {
      // Past the start, the piece before has already written one ":", so 1:0:0:0:0:0:0:2 comes out
      // as "1:", ":" and "2".
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even when it is 0: 0x00a0 gives
      // "a0" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(hex[digit]);
        started = true;
      }
    }
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
}

} // namespace tessalytack::url
