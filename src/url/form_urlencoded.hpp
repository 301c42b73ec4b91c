// application/x-www-form-urlencoded: the name=value&… form of URL queries and HTML form
// bodies, read and written byte-exactly as browsers do. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::url {

struct FormPair {
  std::string name;
  std::string value;
  bool operator==(const FormPair&) const = default;
};

// Splits at "&" (empty pieces skipped) and each piece at its first "=" (no "=": empty value),
// "+" read as a space, percent escapes decoded, invalid UTF-8 read as U+FFFD.
[[nodiscard]] std::vector<FormPair> parse_form_urlencoded(std::string_view input);

// The same into pairs, overwriting its first entries and growing it as needed, so that a
// kept vector allocates nothing in the steady state. Answers how many pairs were read; the
// entries after them are left over from earlier calls.
[[nodiscard]] size_t parse_form_urlencoded_into(std::string_view input, std::vector<FormPair>& pairs);

// Joins pairs with "&" and "=", spaces as "+", every byte other than ASCII alphanumerics and
// "*-._" as "%XX".
[[nodiscard]] std::string serialise_form_urlencoded(const std::vector<FormPair>& pairs);

// The decoding of one name or value, appended to out.
void append_form_decoded(std::string& out, std::string_view text);
// The encoding of one name or value (UTF-8), appended to out.
void append_form_encoded(std::string& out, std::string_view text);

} // namespace tessalytack::url
