// Helpers for the record tests. Texts are parsed the way the command layer parses its arguments
// (a nlohmann value, so a repeated key keeps its last value), then read.
#pragma once

#include "records/json_document.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessalytack::records::testing {

// The reader's message, or "read" when the text read without failure.
template <class T> std::string read_message(std::string_view text) {
  const auto value = nlohmann::json::parse(text);
  const auto result = read_json<T>(value);
  return result ? std::string("read") : result.error().message;
}

template <class T> T read_or_fail(std::string_view text) {
  const auto value = nlohmann::json::parse(text);
  auto result = read_json<T>(value);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().message);
  return result ? std::move(*result) : T{};
}

// A bookmark with only the values that are always present.
inline Bookmark bare_bookmark(std::int64_t id) {
  Bookmark bookmark;
  bookmark.id = id;
  bookmark.url = "https://example.org/a";
  bookmark.title = "https://example.org/a";
  bookmark.domain = "example.org";
  bookmark.created_at = "2024-05-01T10:00:00.000Z";
  bookmark.updated_at = "2024-05-01T10:00:00.000Z";
  bookmark.revision = 1;
  return bookmark;
}

struct FailureCase {
  std::string_view json;
  std::string_view message;
};

} // namespace tessalytack::records::testing
