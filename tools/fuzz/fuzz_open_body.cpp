// Sealed bodies: opening never reads past the body, opens only what was sealed with this key for
// this device or everyone, and gives back exactly what sealing took.
#include "fuzz_checks.hpp"
#include "sync/crypto/sealing.hpp"

using namespace tessalytack::sync::crypto;
namespace fuzz = tessalytack::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Key32 key;
  key.fill(0x21);
  DeviceId sender;
  sender.fill(0x31);
  DeviceId own;
  own.fill(0x41);
  ByteView input(data, size);
  auto opened = open_body(key, sender, own, input);
  if (opened)
    fuzz::check(opened->plaintext.size() + kSealOverhead == size, "an opened body of the wrong size");
  else
    fuzz::check(opened.error() == CryptoError::NotSealed || opened.error() == CryptoError::DoesNotOpen,
                "opening failed otherwise");

  BodyHeader header;
  header.epoch = size > 0 ? data[0] : 0;
  header.sequence = size;
  Bytes sealed = seal_body(key, header, sender, FrameTarget::device(own), input);
  auto back = open_body(key, sender, own, sealed);
  fuzz::check(back.has_value() && back->plaintext == Bytes(input.begin(), input.end()) && back->sequence == size,
              "a sealed body did not open to its plaintext");
  return 0;
}
