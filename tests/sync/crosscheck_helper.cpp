// The C++ half of the Node cross-check (crosscheck.mjs): `vectors` prints what this side seals,
// derives and signs from fixed inputs as JSON; `open HEX` opens a body the other side sealed with
// the same fixed key, sender and recipient and prints its plaintext in hex.
#include "sync/crypto/device_key.hpp"
#include "sync/crypto/handshake.hpp"
#include "sync/crypto/sealing.hpp"
#include "wire_bytes.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace tessalytack::sync::crypto;
using tessalytack::testing::filled;
using tessalytack::testing::from_hex;
using tessalytack::testing::to_hex;

// The Node side must hold these same three values. Sender and recipient do not travel in a sealed
// body but are part of what its tag covers, so a change on one side alone makes `open` refuse
// every body of the other.
const Key32 kLibraryKey = filled<32>(0x4c);
const DeviceId kSender = filled<16>(0x5e);
const DeviceId kRecipient = filled<16>(0x7e);

// The fold appends one pair at a time, and `first` holds the comma back before the first one.
// Nothing is escaped, so no name or value may contain a quote or a backslash; that is why the JSON
// plaintext goes out in hex.
template <typename... Pairs> void print_object(const Pairs&... pairs) {
  std::string out = "{";
  bool first = true;
  ((out += (first ? "" : ",") + std::string("\"") + pairs.first + "\":\"" + pairs.second + "\"", first = false), ...);
  std::puts((out + "}").c_str());
}

// The pair keeps the name pointer and not a copy of the text, so pass a string literal.
std::pair<const char*, std::string> hex(const char* name, ByteView bytes) { return {name, to_hex(bytes)}; }

int vectors() {
  // Sequence 258 is 0x0102, two different bytes, so a side that writes the number in the wrong
  // byte order gives another body.
  BodyHeader header{kBodyVersion, kKindSealed, 3, filled<16>(0x51), 258};
  std::string plain = "{\"t\":\"pull\",\"vector\":{}}";
  Bytes body = seal_body(kLibraryKey, header, kSender, FrameTarget::device(kRecipient), bytes_of(plain));

  SigningKey pending_signing = SigningKey::from_seed(filled<32>(0x01));
  SigningKey hub_signing = SigningKey::from_seed(filled<32>(0x02));
  Key32 pending_eph_secret = filled<32>(0x03);
  Key32 hub_eph_secret = filled<32>(0x04);
  EphemeralKey pending_eph = EphemeralKey::from_private(pending_eph_secret);
  EphemeralKey hub_eph = EphemeralKey::from_private(hub_eph_secret);
  HandshakeParty pending{filled<16>(0x0a), pending_signing.public_key(), pending_eph.public_key()};
  HandshakeParty hub{filled<16>(0x0b), hub_signing.public_key(), hub_eph.public_key()};
  // The agreement consumes `pending_eph`, so its public key has to be in `pending` before this
  // line.
  Key32 shared = *x25519_shared_secret(std::move(pending_eph), hub.ephemeral);

  Digest commitment = pair_commitment(pending, hub.device);
  Digest pair_transcript = handshake_transcript(ExchangeKind::Pairing, pending, hub);
  Digest rekey_transcript = handshake_transcript(ExchangeKind::Rekey, pending, hub);
  ExchangeKey pair_key = handshake_key(ExchangeKind::Pairing, shared, pair_transcript);
  ExchangeKey rekey_key = handshake_key(ExchangeKind::Rekey, shared, rekey_transcript);
  Key32 handed_over = filled<32>(0x6b);
  // An exchange key seals once. The second seal below therefore needs the rekey key, which comes
  // from the same shared secret under another kind and transcript.
  SealedKey pair_sealed = *seal_library_key(pair_key, 9, pending.device, handed_over);
  SealedKey rekey_sealed = *seal_library_key(rekey_key, 10, pending.device, handed_over);
  std::string code = pairing_code_text(pairing_code(shared, pair_transcript));

  Key32 nonce = filled<32>(0x0c);
  Signature hello = *sign_relay_hello(pending_signing, "account-1", nonce, pending.device);
  // The hub signs over the pending device's id, signing key and commitment together with its own
  // id and both its public keys.
  Signature accept =
      sign_statement(hub_signing, pair_accept_statement(pending.device, pending.signing, commitment, hub));

  print_object(hex("sealed_body", body), hex("plaintext", bytes_of(plain)),
               hex("pending_eph_secret", pending_eph_secret), hex("hub_eph_secret", hub_eph_secret),
               hex("pending_signing", pending.signing), hex("hub_signing", hub.signing), hex("commitment", commitment),
               hex("pair_transcript", pair_transcript), hex("rekey_transcript", rekey_transcript),
               hex("pair_sealed", pair_sealed), hex("rekey_sealed", rekey_sealed), hex("handed_over", handed_over),
               std::pair{"pairing_code", code}, hex("hello_signature", hello), hex("accept_signature", accept),
               hex("device_key_document", device_key_document(pending_signing)));
  return 0;
}

// Opens bodies sealed for kRecipient or for everyone. A refusal is also printed as JSON, and the
// exit code 1 tells it from a result.
int open(std::string_view body_hex) {
  Bytes body = from_hex(body_hex);
  auto opened = open_body(kLibraryKey, kSender, kRecipient, body);
  if (!opened) {
    // The temporary string gives `%s` its closing zero and lives until printf returns.
    std::printf("{\"error\":\"%s\"}\n", std::string(crypto_error_text(opened.error())).c_str());
    return 1;
  }
  // The numbers go out as strings: a 64-bit sequence above 2^53 would lose digits as a JavaScript
  // number.
  print_object(hex("plaintext", opened->plaintext), std::pair{"sequence", std::to_string(opened->sequence)},
               std::pair{"epoch", std::to_string(opened->epoch)});
  return 0;
}

} // namespace

// Exit codes: 0 for a printed result, 1 for a body that does not open, 2 for wrong usage, which
// includes `open` without its HEX.
int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "vectors")
    return vectors();
  if (mode == "open" && argc > 2)
    return open(argv[2]);
  std::fputs("usage: crosscheck_helper vectors | open HEX\n", stderr);
  return 2;
}
