#include "url/host.hpp"

#include "url/percent_encode.hpp"

#include <unicode/uidna.h>

#include <array>
#include <optional>

namespace tessalytack::url {

namespace {

constexpr bool is_forbidden_host_code_point(char c) {
  switch (c) {
  case '\0':
  case '\t':
  case '\n':
  case '\r':
  case ' ':
  case '#':
  case '/':
  case ':':
  case '<':
  case '>':
  case '?':
  case '@':
  case '[':
  case '\\':
  case ']':
  case '^':
  case '|':
    return true;
  default:
    return false;
  }
}

constexpr bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// ---- IPv4 ----

// Parses one dotted part: decimal, "0x" hex or leading-zero octal. Values past 2^32 are
// clamped, since any of them fails the range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty())
    return std::nullopt;
  unsigned radix = 10;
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
    if (value > 0xFFFFFFFFFull)
      value = 0xFFFFFFFFFull;
  }
  return value;
}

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
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.')
    input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  size_t count = 0;
  while (true) {
    const size_t dot = input.find('.');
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

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view input, size_t& pointer, Ipv6& address, size_t& piece) {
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
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4)
      ++piece;
  }
  return numbers_seen == 4;
}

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
      pointer -= length;
      if (piece > 6)
        return fail();
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece))
        return fail();
      break;
    }
    if (pointer < input.size() && input[pointer] == ':') {
      ++pointer;
      if (pointer >= input.size())
        return fail();
    } else if (pointer < input.size()) {
      return fail();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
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
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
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

// ---- domains ----

const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that the URL rules leave unchecked: hyphen placement and DNS lengths.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool run_uts46(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x7FFFFFF)
    return false;
  out.resize(domain.size() * 2 + 64);
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0)
      return false;
    out.resize(static_cast<size_t>(length));
    return true;
  }
}

bool domain_to_ascii_into(std::string_view domain, std::string& out) {
  bool ascii = true;
  for (char c : domain)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // IDNA maps ASCII only by lower-casing, so plain ASCII skips the ICU round trip.
    out.assign(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
  } else if (!run_uts46(domain, out)) {
    return false;
  }
  if (out.empty())
    return false;
  for (char c : out) {
    if (is_forbidden_domain_code_point(c))
      return false;
  }
  return true;
}

} // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!domain_to_ascii_into(domain, out))
    return std::unexpected(ParseError::invalid_domain);
  return out;
}

std::expected<HostType, ParseError> parse_host(std::string_view input, HostKind kind, std::string& out) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::unexpected(ParseError::invalid_ipv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return std::unexpected(address.error());
    serialise_ipv6(*address, out);
    return HostType::ipv6;
  }
  if (kind == HostKind::opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c))
        return std::unexpected(ParseError::invalid_host);
    }
    percent_encode_append(out, input, c0_control_set);
    return HostType::opaque;
  }
  thread_local std::string decoded;
  decoded.clear();
  percent_decode_append(decoded, input);
  if (!is_valid_utf8(decoded)) {
    std::string repaired;
    append_utf8_repaired(repaired, decoded);
    decoded.swap(repaired);
  }
  if (!domain_to_ascii_into(decoded, out))
    return std::unexpected(ParseError::invalid_domain);
  if (ends_in_a_number(out)) {
    auto address = parse_ipv4(out);
    if (!address)
      return std::unexpected(address.error());
    serialise_ipv4(*address, out);
    return HostType::ipv4;
  }
  return HostType::domain;
}

} // namespace tessalytack::url
