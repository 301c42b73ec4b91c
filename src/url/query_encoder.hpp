// Encodes URL queries in a legacy document charset (windows-1252, Shift_JIS, Big5, …), as a
// page in that charset writes the queries of its links. Immutable once made; any thread.
#pragma once

#include "url/parse_error.hpp"
#include "url/percent_encode.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessalytack::url {

class QueryEncoder {
public:
  // An encoder for a charset label ("shift_jis", "windows-1252", …); UTF-8 labels give an
  // encoder that writes UTF-8.
  [[nodiscard]] static std::expected<QueryEncoder, ParseError> for_label(std::string_view label);

  bool is_utf8() const { return converter_name_.empty(); }

  // Appends text (UTF-8) in the charset, bytes of the set percent-encoded; a character the
  // charset cannot hold is written as a percent-encoded "&#N;" reference.
  void encode_append(std::string& out, std::string_view text, const EncodeSet& set) const;

private:
  explicit QueryEncoder(std::string converter_name) : converter_name_(std::move(converter_name)) {}

  // Constant after construction; empty for UTF-8.
  std::string converter_name_;
};

} // namespace tessalytack::url
