/*
 * Reads and writes name=value pairs joined by '&'. Parsing splits the raw text first and decodes
 * each part afterwards, so %26 and %3D stay inside their name or value.
 */
#include "url/form_urlencoded.hpp"

#include "url/percent_encode.hpp"

namespace tessalytack::url {

void append_form_decoded(std::string& out, std::string_view text) {
  const size_t start = out.size();
  for (size_t i = 0; i < text.size();) {
    // Looked for in the raw text, so %2B decodes to a real plus and not to a space.
    const size_t plus = text.find('+', i);
    percent_decode_append(out, text.substr(i, plus == std::string_view::npos ? std::string_view::npos : plus - i));
    if (plus == std::string_view::npos)
      break;
    out.push_back(' ');
    i = plus + 1;
  }
  // Checked only once all is decoded, since %C3%A9 is one character from two escapes. What out
  // held before start stays untouched.
  const std::string_view decoded = std::string_view(out).substr(start);
  if (!is_valid_utf8(decoded)) {
    std::string repaired;
    append_utf8_repaired(repaired, decoded);
    out.resize(start);
    out.append(repaired);
  }
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ')
      out.push_back('+');
    else
      percent_encode_append(out, c, form_urlencoded_set);
  }
}

// Overwrites the pairs already in the vector to reuse their storage; entries past the returned
// count are leftovers that the caller must ignore.
size_t parse_form_urlencoded_into(std::string_view input, std::vector<FormPair>& pairs) {
  size_t count = 0;
  while (!input.empty()) {
    const size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty())
      continue;
    if (count == pairs.size())
      pairs.emplace_back();
    FormPair& pair = pairs[count++];
    pair.name.clear();
    pair.value.clear();
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value.
    const size_t equals = piece.find('=');
    append_form_decoded(pair.name, piece.substr(0, equals));
    if (equals != std::string_view::npos)
      append_form_decoded(pair.value, piece.substr(equals + 1));
  }
  return count;
}

std::vector<FormPair> parse_form_urlencoded(std::string_view input) {
  std::vector<FormPair> pairs;
  pairs.resize(parse_form_urlencoded_into(input, pairs));
  return pairs;
}

std::string serialise_form_urlencoded(const std::vector<FormPair>& pairs) {
  std::string out;
  for (const FormPair& pair : pairs) {
    if (&pair != &pairs.front())
      out.push_back('&');
    append_form_encoded(out, pair.name);
    out.push_back('=');
    append_form_encoded(out, pair.value);
  }
  return out;
}

} // namespace tessalytack::url
