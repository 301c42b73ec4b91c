// Reading records from JSON text. A parsed nlohmann value keeps only the last of two equal keys,
// so texts whose records refuse repeated keys are parsed here into a document that keeps every
// occurrence, in order. Any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstddef>
#include <string_view>

namespace tessalytack::records {

// Arrays and objects nest at most this deep, the outermost counting as level 1; opening one
// level more is a syntax error.
inline constexpr std::size_t kMaxJsonNesting = 127;

// One JSON value and nothing but white space around it, as a plain value: a repeated key counts
// once with its last value.
[[nodiscard]] ReadResult<Json> parse_json(std::string_view text);

// One JSON value and nothing but white space around it. Its objects may hold a key more than
// once: read it only through read_json, never look keys up in it directly.
class Document {
public:
  [[nodiscard]] static ReadResult<Document> parse(std::string_view text);

  const Json& root() const { return root_; }

private:
  explicit Document(Json root) : root_(std::move(root)) {}

  Json root_;
};

// Texts from our own storage are read with RepeatedKeys::refused.
template <class T> [[nodiscard]] ReadResult<T> read_json_text(std::string_view text, RepeatedKeys repeats) {
  const Document document = TRY(Document::parse(text));
  return read_json<T>(document.root(), repeats);
}

} // namespace tessalytack::records
