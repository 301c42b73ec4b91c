/*
 * Maps the eight pair messages to JSON text and back. Writing visits the variant and puts out the
 * tag and the fields. Reading decodes the body, looks its tag up in kTags and uses the index found
 * for the rest: the allowed names in kVariants and the case in read_variant, so these three must
 * keep one order. Names are checked before any field is converted.
 */
#include "sync/protocol/pair_message.hpp"

#include "base/try.hpp"
#include "sync/protocol/message_fields.hpp"

#include <algorithm>
#include <array>

namespace tessalytack::sync {
namespace {

using wire::Fields;

// read_variant addresses the names after "t" by number, so moving one here means changing the
// places there.
constexpr std::string_view kPairOffer[] = {"t", "device", "commit", "key", "sig"};
// Shared by pair_accept and rekey_accept, which have the same fields; kEpochSealed likewise serves
// pair_key and rekey_key.
constexpr std::string_view kEphSig[] = {"t", "eph", "sig"};
constexpr std::string_view kPairReveal[] = {"t", "eph"};
constexpr std::string_view kEpochSealed[] = {"t", "epoch", "sealed"};
constexpr std::string_view kRekeyOffer[] = {"t", "device", "eph", "sig"};
constexpr std::string_view kError[] = {"t", "code"};

constexpr std::array<std::string_view, 8> kTags = {"pair_offer",  "pair_accept",  "pair_reveal", "pair_key",
                                                   "rekey_offer", "rekey_accept", "rekey_key",   "error"};
constexpr std::array<std::span<const std::string_view>, 8> kVariants = {
    kPairOffer, kEphSig, kPairReveal, kEpochSealed, kRekeyOffer, kEphSig, kEpochSealed, kError};

// The visitor for std::visit, with one overload per message: a new alternative in the body does
// not compile until it can be written.
struct Writing {
  json::Writer& w;

  void eph_sig(std::string_view tag, const crypto::PublicKey& eph, const crypto::Signature& sig) {
    wire::open_message(w, tag);
    w.key("eph");
    w.bytes(eph);
    w.key("sig");
    w.bytes(sig);
    w.end_object();
  }
  void epoch_sealed(std::string_view tag, std::uint32_t epoch, const crypto::SealedKey& sealed) {
    wire::open_message(w, tag);
    w.key("epoch");
    w.unsigned_integer(epoch);
    w.key("sealed");
    w.bytes(sealed);
    w.end_object();
  }

  void operator()(const PairMessage::PairOffer& m) {
    wire::open_message(w, "pair_offer");
    w.key("device");
    w.uuid(m.device);
    w.key("commit");
    w.bytes(m.commit);
    w.key("key");
    w.bytes(m.key);
    w.key("sig");
    w.bytes(m.sig);
    w.end_object();
  }
  void operator()(const PairMessage::PairAccept& m) { eph_sig("pair_accept", m.eph, m.sig); }
  void operator()(const PairMessage::PairReveal& m) {
    wire::open_message(w, "pair_reveal");
    w.key("eph");
    w.bytes(m.eph);
    w.end_object();
  }
  void operator()(const PairMessage::PairKey& m) { epoch_sealed("pair_key", m.epoch, m.sealed); }
  void operator()(const PairMessage::RekeyOffer& m) {
    wire::open_message(w, "rekey_offer");
    w.key("device");
    w.uuid(m.device);
    w.key("eph");
    w.bytes(m.eph);
    w.key("sig");
    w.bytes(m.sig);
    w.end_object();
  }
  void operator()(const PairMessage::RekeyAccept& m) { eph_sig("rekey_accept", m.eph, m.sig); }
  void operator()(const PairMessage::RekeyKey& m) { epoch_sealed("rekey_key", m.epoch, m.sealed); }
  void operator()(const PairMessage::Error& m) {
    wire::open_message(w, "error");
    w.key("code");
    w.text(wire_error_code_text(m.code));
    w.end_object();
  }
};

std::expected<PairMessage, FrameError> read_variant(std::size_t variant, const json::Value& message) {
  // subspan(1) drops "t", so place 0 is the first real field: for rekey_offer 0 is device, 1 is
  // eph and 2 is sig.
  Fields f = TRY(Fields::open(message, kVariants[variant].subspan(1)));
  switch (variant) {
  case 0:
    // Braced initializers run left to right, so the first bad field in this order decides the
    // error.
    return PairMessage{
        PairMessage::PairOffer{TRY(f.uuid(0)), TRY(f.bytes<32>(1)), TRY(f.bytes<32>(2)), TRY(f.bytes<64>(3))}};
  case 1:
    return PairMessage{PairMessage::PairAccept{TRY(f.bytes<32>(0)), TRY(f.bytes<64>(1))}};
  case 2:
    return PairMessage{PairMessage::PairReveal{TRY(f.bytes<32>(0))}};
  case 3:
    return PairMessage{PairMessage::PairKey{TRY(f.u32(0)), TRY(f.bytes<48>(1))}};
  case 4:
    return PairMessage{PairMessage::RekeyOffer{TRY(f.uuid(0)), TRY(f.bytes<32>(1)), TRY(f.bytes<64>(2))}};
  case 5:
    return PairMessage{PairMessage::RekeyAccept{TRY(f.bytes<32>(0)), TRY(f.bytes<64>(1))}};
  case 6:
    return PairMessage{PairMessage::RekeyKey{TRY(f.u32(0)), TRY(f.bytes<48>(1))}};
  // Index 7, the error message; the look-up in kTags keeps the index below 8.
  default:
    return PairMessage{PairMessage::Error{TRY(f.code(0))}};
  }
}

} // namespace

std::string pair_message_json(const PairMessage& message) {
  std::string text;
  // A starting size, not a limit: the string grows if a message needs more.
  text.reserve(128);
  json::Writer writer(text);
  std::visit(Writing{writer}, message.body);
  return text;
}

std::expected<Bytes, FrameError> encode_pair_message(const PairMessage& message) {
  return encode_body(pair_message_json(message));
}

std::expected<PairMessage, FrameError> decode_pair_message(ByteView body) {
  json::Value message = TRY(decode_body(body, MAX_PAIR_TEXT_LEN));
  std::string_view tag = TRY(message_tag(message));
  auto found = std::ranges::find(kTags, tag);
  if (found == kTags.end())
    return std::unexpected(FrameError::unknown_message(std::string(tag)));
  // The distance from the start is the index shared with kVariants; "pair_key" gives 3.
  std::size_t variant = static_cast<std::size_t>(found - kTags.begin());
  // The older offer carried its ephemeral key at once; it is told apart before any other check.
  if (variant == 0 && message.find("eph") != nullptr)
    return std::unexpected(FrameError::outdated("pair_offer"));
  // "eph" is not among the names of a pair offer, so the older form would be refused here as an
  // unknown field if it were not caught above.
  TRY(wire::check_message_keys(message, kVariants[variant], tag));
  return read_variant(variant, message);
}

} // namespace tessalytack::sync
