/*
 * Turns an Ed25519 key into a fixed-layout DER document and back. Writing appends the seed and
 * public key to constant header bytes; reading opens one nested reader per level and takes
 * elements in exactly the written order. Both directions rebuild the key from its seed, so the
 * stored public key serves only as a cross-check. Malformed input of every kind ends in the same
 * `BadKey`.
 */
#include "sync/crypto/device_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

namespace tessalytack::sync::crypto {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kAttributes = 0xa0;                 // [0] IMPLICIT, constructed
constexpr std::uint8_t kPublicKey = 0x81;                  // [1] IMPLICIT BIT STRING, primitive
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70}; // 1.3.101.112

// A DER reader over one level of content: each element is a tag, a definite minimal length and
// that many content bytes.
class Der {
public:
  explicit Der(ByteView bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek() const {
    if (rest_.empty())
      return std::nullopt;
    return rest_[0];
  }

  // The content of the next element when its tag is `tag`.
  std::optional<ByteView> take(std::uint8_t tag) {
    // A refused element leaves `rest_` untouched, because it advances only at the very end.
    if (rest_.size() < 2 || rest_[0] != tag)
      return std::nullopt;
    std::size_t length = 0;
    std::size_t head = 2;
    std::uint8_t first = rest_[1];
    if (first < 0x80) {
      length = first;
    } else {
      std::size_t count = first & 0x7f;
      if (count == 0 || count > 2 || rest_.size() < 2 + count)
        return std::nullopt;
      // Big-endian: 0x82 0x01 0x00 gives 256. 0x81 0x51 gives 81, which fits the one-byte form and
      // is refused below.
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | rest_[2 + i];
      // DER: the shortest form only.
      if (length < 0x80 || (count == 2 && length < 0x100))
        return std::nullopt;
      head += count;
    }
    // `head` never exceeds the size here, so the subtraction cannot wrap.
    if (rest_.size() - head < length)
      return std::nullopt;
    ByteView content = rest_.subspan(head, length);
    rest_ = rest_.subspan(head + length);
    return content;
  }

private:
  ByteView rest_;
};

// The four-iterator form also compares lengths, so a mere prefix does not match.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

} // namespace

// The lengths are constants that must change with the layout: 0x51 is 81 = 3 + 7 + 36 + 35 bytes
// of fields, 0x22 is the inner header plus 32 seed bytes, and 0x21 is the unused-bits byte plus 32
// key bytes.
Bytes device_key_document(const SigningKey& key) {
  // SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
  //            [1] BIT STRING (no unused bits) public key }
  Bytes out = {kSequence, 0x51, kInteger, 0x01, 0x01,         kSequence, 0x05,         kObjectId,
               0x03,      0x2b, 0x65,     0x70, kOctetString, 0x22,      kOctetString, 0x20};
  out.insert(out.end(), key.seed().begin(), key.seed().end());
  out.insert(out.end(), {kPublicKey, 0x21, 0x00});
  out.insert(out.end(), key.public_key().begin(), key.public_key().end());
  return out;
}

std::expected<Bytes, CryptoError> generate_device_key(RandomSource& random) {
  Key32 seed;
  if (!random.fill(seed))
    return std::unexpected(CryptoError::NoRandom);
  SigningKey key = SigningKey::from_seed(seed);
  // Wipes only this local copy; the returned document contains the seed and must be kept secret.
  sodium_memzero(seed.data(), seed.size());
  Bytes document = device_key_document(key);
  if (document.size() > kMaxDeviceKeyDocument)
    return std::unexpected(CryptoError::BadKey);
  return document;
}

std::expected<SigningKey, CryptoError> load_device_key(ByteView document) {
  const auto bad = std::unexpected(CryptoError::BadKey);
  Der outer(document);
  auto info = outer.take(kSequence);
  // Leftover bytes after the outer sequence are refused.
  if (!info || !outer.empty())
    return bad;
  Der fields(*info);
  auto version = fields.take(kInteger);
  if (!version || !same(*version, std::array<std::uint8_t, 1>{0x01}))
    return bad;
  auto algorithm = fields.take(kSequence);
  if (!algorithm)
    return bad;
  Der algorithm_fields(*algorithm);
  auto oid = algorithm_fields.take(kObjectId);
  if (!oid || !same(*oid, kEd25519Oid) || !algorithm_fields.empty())
    return bad;
  auto wrapped = fields.take(kOctetString);
  if (!wrapped)
    return bad;
  Der seed_field(*wrapped);
  auto seed_bytes = seed_field.take(kOctetString);
  if (!seed_bytes || seed_bytes->size() != 32 || !seed_field.empty())
    return bad;
  // Absent attributes are fine, but once the tag is there the element must parse.
  if (fields.peek() == kAttributes && !fields.take(kAttributes))
    return bad;
  auto public_bits = fields.take(kPublicKey);
  if (!public_bits || public_bits->size() != 33 || (*public_bits)[0] != 0x00 || !fields.empty())
    return bad;
  Key32 seed;
  // The size check above guarantees that exactly 32 bytes are copied.
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  SigningKey key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  // `subspan(1)` skips the unused-bits byte, already checked to be zero.
  if (!same(key.public_key(), public_bits->subspan(1)))
    return bad;
  return key;
}

} // namespace tessalytack::sync::crypto
