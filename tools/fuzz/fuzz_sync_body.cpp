// Peer bodies: raw deflate into a capped text, then the JSON tree under its value budget. The
// input is taken both as the compressed body and as the text a body would carry.
#include "fuzz_checks.hpp"
#include "sync/protocol/body_codec.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sync::ByteView input(data, size);
  auto raw = sync::decode_body(input);
  if (!raw)
    fuzz::check(raw.error().kind == sync::FrameError::Kind::TooLarge ||
                    raw.error().kind == sync::FrameError::Kind::Inflate ||
                    raw.error().kind == sync::FrameError::Kind::Malformed,
                "decode_body failed otherwise", raw.error().message());
  auto body = sync::encode_body(fuzz::text_of(data, size));
  fuzz::check(body.has_value(), "a short text did not compress");
  auto text = sync::inflate_body(*body);
  fuzz::check(text.has_value() && *text == fuzz::text_of(data, size), "the text did not come back");
  (void)sync::decode_body(*body);
  return 0;
}
