// Relay control texts: what decodes must encode to a text that decodes to the same message.
#include "fuzz_checks.hpp"
#include "sync/protocol/control.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto control = sync::decode_control(fuzz::text_of(data, size));
  if (!control)
    return 0;
  std::string text = sync::encode_control(*control);
  auto back = sync::decode_control(text);
  fuzz::check(back.has_value() && *back == *control, "the control message changed on its way round", text);
  return 0;
}
