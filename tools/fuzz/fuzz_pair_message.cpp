// Pair messages: the input is the message text (compressed here); what decodes must encode to a
// text that decodes to the same message, and no text over 4 KiB decodes at all.
#include "fuzz_checks.hpp"
#include "sync/protocol/pair_message.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = sync::encode_body(fuzz::text_of(data, size));
  if (!body)
    return 0;
  auto message = sync::decode_pair_message(*body);
  if (!message)
    return 0;
  fuzz::check(size <= sync::MAX_PAIR_TEXT_LEN, "a pair message over 4 KiB decoded");
  auto again = sync::encode_pair_message(*message);
  fuzz::check(again.has_value(), "a decoded pair message did not encode");
  auto back = sync::decode_pair_message(*again);
  fuzz::check(back.has_value() && *back == *message, "the pair message changed on its way round",
              sync::pair_message_json(*message));
  return 0;
}
