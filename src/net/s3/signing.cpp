/*
 * Builds a presigned S3 address by bringing the request into the canonical form of Signature
 * Version 4, hashing it and signing the hash. Headers and query pairs are normalized and sorted
 * first, and the same canonical query string goes both into the signed text and into the final
 * address, so the two cannot differ. The signing key is derived by a chain of HMACs over date,
 * region and service. One time value feeds the date, the stamp and the scope, which have to agree.
 */
#include "net/s3/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tessalytack::net::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

// The output is fixed at 32 bytes, the size of a SHA-256 result, so the reported length is not
// needed.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

// Points into the digest without copying, so the digest must outlive the view.
std::string_view view(const Digest& digest) { return {reinterpret_cast<const char*>(digest.data()), digest.size()}; }

// Lower case is part of the signature format, unlike the upper-case digits of uri_encode. A byte
// 0xAF gives "af".
std::string hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return hex(digest.data(), digest.size());
}

// Trimmed, with each run of spaces inside made one.
std::string header_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written once another character follows, so trailing
      // blanks never reach the output; leading ones are dropped because out is still empty. " a \t
      // b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space)
      out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// "YYYYMMDD" and "YYYYMMDDTHHMMSSZ" in UTC.
std::pair<std::string, std::string> dates(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  // floor rounds towards the earlier day even before 1970, so the time left over is never
  // negative.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss clock(at - day);
  std::string short_date = fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()),
                                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  std::string stamp = fmt::format("{}T{:02}{:02}{:02}Z", short_date, clock.hours().count(), clock.minutes().count(),
                                  clock.seconds().count());
  return {std::move(short_date), std::move(stamp)};
}

} // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned copy keeps the shift below from yielding a negative index for bytes above 127.
    // The byte 0xC3 becomes "%C3", and a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

// The path is used exactly as given, both in the signed text and in the address, so the caller
// must have encoded it already.
std::string presigned_url(const Presign& request) {
  const auto [date, stamp] = dates(request.at);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, request.region);

  std::vector<std::pair<std::string, std::string>> headers{{"host", request.authority}};
  for (const auto& [name, value] : request.headers)
    headers.emplace_back(name, header_value(value));
  // The signature needs the headers in name order, and both the name list and the header lines are
  // built from this one sorted list.
  std::ranges::sort(headers);
  std::string signed_headers;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    if (!signed_headers.empty())
      signed_headers += ';';
    signed_headers += name;
    canonical_headers += fmt::format("{}:{}\n", name, value);
  }

  std::vector<std::pair<std::string, std::string>> query;
  // Encoding comes before sorting because it can change the order: "a-b" sorts before "a/" as
  // written, but "a%2F" sorts before "a-b".
  for (const auto& [name, value] : request.query)
    query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", uri_encode(fmt::format("{}/{}", request.key_id, scope), false));
  query.emplace_back("X-Amz-Date", stamp);
  query.emplace_back("X-Amz-Expires", std::to_string(request.expires.count()));
  // The separator is encoded as well: "host;range" becomes "host%3Brange" in the query, while the
  // canonical request keeps the plain form.
  query.emplace_back("X-Amz-SignedHeaders", uri_encode(signed_headers, false));
  std::ranges::sort(query);
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty())
      canonical_query += '&';
    canonical_query += name;
    canonical_query += '=';
    canonical_query += value;
  }

  // Each header line already ends in a newline, so the one after the headers makes the blank line
  // that the canonical form requires.
  const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\nUNSIGNED-PAYLOAD", request.method,
                                                    request.path, canonical_query, canonical_headers, signed_headers);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical_request));
  // Each step keys the next with its result, which ties the key to one day, region and service.
  // hmac fills its own array before key is overwritten, so the view passed in stays valid.
  Digest key = hmac("AWS4" + request.secret, date);
  key = hmac(view(key), request.region);
  key = hmac(view(key), "s3");
  key = hmac(view(key), "aws4_request");
  const Digest signature = hmac(view(key), to_sign);
  // The signature is added after the canonical query because it is computed over that query and
  // cannot be part of it.
  return fmt::format("{}://{}{}?{}&X-Amz-Signature={}", request.scheme, request.authority, request.path,
                     canonical_query, hex(signature.data(), signature.size()));
}

} // namespace tessalytack::net::s3
