// The eight pair messages of pairing and rekeying, which travel in clear kind-2 bodies and are
// protected by what they carry (signatures, a commitment, an exchange, a sealed key). A pair
// message is a few hundred bytes and reaches a device before anything vouches for its sender,
// so a text over 4 KiB is refused before it is parsed. Pure functions; any thread.
#pragma once

#include "sync/crypto/handshake.hpp"
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/protocol/wire_error_code.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace tessalytack::sync {

struct PairMessage {
  struct PairOffer {
    Uuid device;
    crypto::Digest commit{};
    crypto::PublicKey key{};
    crypto::Signature sig{};
    friend bool operator==(const PairOffer&, const PairOffer&) = default;
  };
  struct PairAccept {
    crypto::PublicKey eph{};
    crypto::Signature sig{};
    friend bool operator==(const PairAccept&, const PairAccept&) = default;
  };
  struct PairReveal {
    crypto::PublicKey eph{};
    friend bool operator==(const PairReveal&, const PairReveal&) = default;
  };
  struct PairKey {
    std::uint32_t epoch = 0;
    crypto::SealedKey sealed{};
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct RekeyOffer {
    Uuid device;
    crypto::PublicKey eph{};
    crypto::Signature sig{};
    friend bool operator==(const RekeyOffer&, const RekeyOffer&) = default;
  };
  struct RekeyAccept {
    crypto::PublicKey eph{};
    crypto::Signature sig{};
    friend bool operator==(const RekeyAccept&, const RekeyAccept&) = default;
  };
  struct RekeyKey {
    std::uint32_t epoch = 0;
    crypto::SealedKey sealed{};
    friend bool operator==(const RekeyKey&, const RekeyKey&) = default;
  };
  struct Error {
    WireErrorCode code = WireErrorCode::unknown;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<PairOffer, PairAccept, PairReveal, PairKey, RekeyOffer, RekeyAccept, RekeyKey, Error> body;
  friend bool operator==(const PairMessage&, const PairMessage&) = default;
};

[[nodiscard]] std::string pair_message_json(const PairMessage& message);
[[nodiscard]] std::expected<Bytes, FrameError> encode_pair_message(const PairMessage& message);
// The bytes after the header of a kind-2 body: `TooLarge` (also for a text over 4 KiB),
// `Inflate`, `Malformed`, `UnknownMessage`, `UnknownField`, or `Outdated` for a pair offer of
// the older form that carried "eph".
[[nodiscard]] std::expected<PairMessage, FrameError> decode_pair_message(ByteView body);

} // namespace tessalytack::sync
