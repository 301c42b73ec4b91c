// A post's HTML body: the one-pass reading, where it answers, equals the tree reading, and
// read_body gives that reading; its text and the pictures' attributes are UTF-8.
#include "feeds/feed_text_reading.hpp"
#include "fuzz_checks.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = fuzz::text_of(data, size);
  for (const bool with_images : {false, true}) {
    const feeds::BodyReading tree = feeds::read_body_by_tree(html, with_images);
    fuzz::check_utf8(tree.text, "a body's text");
    for (const feeds::BodyImage& image : tree.images) {
      fuzz::check_utf8(image.src, "a body picture's address");
      fuzz::check_utf8(image.width, "a body picture's width");
      fuzz::check_utf8(image.height, "a body picture's height");
    }
    fuzz::check(with_images || tree.images.empty(), "pictures read when not asked for");
    if (const auto quick = feeds::read_body_quickly(html, with_images))
      fuzz::check(*quick == tree, "a body read in one pass differs from its tree reading");
    fuzz::check(feeds::read_body(html, with_images) == tree, "read_body differs from the tree reading");
  }
  return 0;
}
