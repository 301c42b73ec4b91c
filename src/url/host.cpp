/*
 * Turns the host text of a URL into its serialised form and tells which kind of host it is.
 * Bracketed text goes to the IPv6 parser, and an opaque host is checked and percent-encoded. Other
 * text is percent-decoded, repaired to valid UTF-8 and mapped to an ASCII domain, which is then
 * read as IPv4 if its last label looks like a number. The order matters, since decoding and
 * mapping can produce the very characters that the later checks look for.
 */
#include "url/host.hpp"

#include "url/ip_address.hpp"
#include "url/percent_encode.hpp"

#include <unicode/uidna.h>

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

// Adds the remaining controls and "%" to the host set. In parse_host the text has been decoded
// once by now, so "a%2541" arrives as "a%41" and fails here.
constexpr bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

const UIDNA* uts46() {
  // Opened once, on first use, while other threads wait, and then kept. If ICU cannot open it, the
  // null stays and run_uts46 refuses what it is given.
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
  // The limit keeps size * 2 + 64 within the int32_t that ICU takes as a capacity.
  if (idna == nullptr || domain.size() > 0x7FFFFFF)
    return false;
  out.resize(domain.size() * 2 + 64);
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the full length, so the next try has exactly enough room. The
    // missing terminator is then a mere warning, which U_FAILURE does not count.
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
  // Mapping can leave nothing: UTS 46 drops a lone soft hyphen (U+00AD).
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
  // Kept per thread to reuse its capacity, so the text of the previous call has to be cleared
  // first.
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
