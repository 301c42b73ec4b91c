#include "url/percent_encode.hpp"

namespace tessalytack::url {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Walks text as a UTF-8 decoder does and calls on_valid(begin, length) for each well-formed
// sequence and on_invalid() for each maximal invalid subsequence. Returns whether all was valid.
template <typename Valid, typename Invalid>
bool walk_utf8(std::string_view text, Valid&& on_valid, Invalid&& on_invalid) {
  bool all_valid = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead < 0x80) {
      needed = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0)
        lower = 0xA0;
      if (lead == 0xED)
        upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0)
        lower = 0x90;
      if (lead == 0xF4)
        upper = 0x8F;
    } else {
      all_valid = false;
      on_invalid();
      ++i;
      continue;
    }
    size_t seen = 0;
    while (seen < needed && i + 1 + seen < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1 + seen]);
      if (next < lower || next > upper)
        break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      on_valid(i, needed + 1);
    } else {
      // The lead and the continuation bytes seen so far form one invalid subsequence;
      // the byte that broke it is read again as a new lead.
      all_valid = false;
      on_invalid();
    }
    i += seen + 1;
  }
  return all_valid;
}

} // namespace

void percent_encode_append(std::string& out, std::string_view text, const EncodeSet& set) {
  for (char c : text)
    percent_encode_append(out, c, set);
}

void percent_decode_append(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

bool is_valid_utf8(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return walk_utf8(
          text, [](size_t, size_t) {}, [] {});
  }
  return true;
}

void append_utf8_repaired(std::string& out, std::string_view text) {
  walk_utf8(
      text, [&](size_t begin, size_t length) { out.append(text.substr(begin, length)); },
      [&] { out.append(replacement_character); });
}

} // namespace tessalytack::url
