// Sync messages: the input is the message text (compressed here, as a sender would); what decodes
// must encode to a text that decodes to the same message.
#include "fuzz_checks.hpp"
#include "sync/protocol/sync_message.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = sync::encode_body(fuzz::text_of(data, size));
  if (!body)
    return 0;
  auto message = sync::decode_sync_message(*body);
  if (!message)
    return 0;
  auto again = sync::encode_sync_message(*message);
  fuzz::check(again.has_value(), "a decoded message did not encode");
  auto back = sync::decode_sync_message(*again);
  fuzz::check(back.has_value(), "an encoded message did not decode", back ? "" : back.error().message());
  fuzz::check(*back == *message, "the message changed on its way round", sync::sync_message_json(*message));
  return 0;
}
