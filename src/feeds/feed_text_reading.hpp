// What a post's HTML body gives the post: its plain text and the pictures it shows, read from one
// parse of the body. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::feeds {

struct BodyImage {
  std::optional<std::string> src{};
  std::optional<std::string> width{};
  std::optional<std::string> height{};
  friend bool operator==(const BodyImage&, const BodyImage&) = default;
};

struct BodyReading {
  // The words of the text joined by single spaces, a space at the start of every block element,
  // without the text of script, style and template elements.
  std::string text{};
  // Every img element in document order (only when asked for).
  std::vector<BodyImage> images{};
  friend bool operator==(const BodyReading&, const BodyReading&) = default;
};

// The body parsed as browsers build their document tree.
[[nodiscard]] BodyReading read_body(std::string_view html, bool with_images);

// The same reading from one pass over the text; none where the markup needs the tree to be read
// right (tables, forms, foreign content, misnested formatting, unusual references…).
[[nodiscard]] std::optional<BodyReading> read_body_quickly(std::string_view html, bool with_images);

// The same reading from the document tree in every case: the reference read_body must equal.
[[nodiscard]] BodyReading read_body_by_tree(std::string_view html, bool with_images);

} // namespace tessalytack::feeds
