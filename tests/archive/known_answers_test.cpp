// The primitives under the sealed archive against published vectors, and a sealed file frozen
// from fixed random bytes, so that no change to the format goes unnoticed.
#include "archive/archive_support.hpp"

#include "archive/archive_key.hpp"
#include "archive/crypto.hpp"
#include "archive/known_answer_seams.hpp"
#include "archive/sealed_archive.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tessalytack::archive {
namespace {

using testing::from_hex;
using testing::to_hex;

// The hex may give at most 32 bytes, as the copy is not bounded by the array. Fewer would leave
// zeros at the end.
std::array<std::uint8_t, 32> key32(std::string_view hex) {
  std::array<std::uint8_t, 32> key{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(KnownAnswers, X25519) {
  // RFC 7748 §5.2: scalar, u-coordinate, result.
  struct Case {
    const char* scalar;
    const char* point;
    const char* shared;
  };
  // These inputs also exercise the masking X25519 requires. The first scalar begins with 0xa5,
  // whose low three bits must be cleared to give 0xa0. The second point ends in 0x93, whose top
  // bit must be ignored, leaving 0x13. Code that skips either step gets another result.
  for (const Case& c : {
           Case{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
           Case{"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
       }) {
    const auto shared = x25519_shared(key32(c.scalar), key32(c.point));
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(shared->span()), c.shared);
  }
  // RFC 7748 §6.1: both public keys and the shared secret.
  const auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Uses the public key computed from Bob's private one, so both functions must agree on byte
  // order.
  const auto shared = x25519_shared(alice, x25519_public(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(shared->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives no contributory secret.
  EXPECT_FALSE(x25519_shared(alice, std::array<std::uint8_t, 32>{}));
}

TEST(KnownAnswers, HkdfSha256) {
  // RFC 5869 test cases 1 to 3.
  std::vector<std::uint8_t> long_ikm, long_salt, long_info;
  // Fills 80 bytes each: 00 to 4f, 60 to af and b0 to ff. The last value is 0xb0 + 0x4f = 0xff, so
  // nothing wraps round.
  for (int i = 0; i < 0x50; ++i) {
    long_ikm.push_back(static_cast<std::uint8_t>(i));
    long_salt.push_back(static_cast<std::uint8_t>(0x60 + i));
    long_info.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  const std::vector<std::uint8_t> short_ikm(22, 0x0b);
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  // SHA-256 yields 32 bytes a block. 42 bytes need two blocks, the second cut to 10; 82 need
  // three, the last cut to 18. The third case has neither salt nor info.
  const Case cases[] = {
      {short_ikm, from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_ikm, long_salt, long_info, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {short_ikm, {}, {}, 42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The size of the buffer is what tells hkdf_sha256 how much to produce.
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(KnownAnswers, XChaCha20Poly1305) {
  // draft-irtf-cfrg-xchacha-03 §A.3.1.
  const std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                            "future, sunscreen would be it.";
  const auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, 24> nonce{};
  const auto nonce_bytes = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  // aead_seal gets only a pointer for its output, so the buffer must already have room for the
  // text and the 16-byte tag.
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  aead_seal(key, nonce, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, aad, sealed.data());
  // The tag follows the ciphertext; it is the last line of the expected value.
  EXPECT_EQ(to_hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c9763"
            "7da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(aead_open(key, nonce, sealed, aad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // One flipped bit in the tag, 0x49 to 0x48, must be enough to refuse the whole message.
  sealed.back() ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, sealed, aad, opened.data()));
}

TEST(KnownAnswers, Argon2idWithFourLanes) {
  // RFC 9106 §5.3.
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), data(12, 0x04);
  std::array<std::uint8_t, 32> tag{};
  // 32 KiB is the least Argon2 allows for four lanes, at 8 KiB each.
  ASSERT_TRUE(argon2id(password, salt, secret, data, {.memory_kib = 32, .iterations = 3, .parallelism = 4}, tag));
  EXPECT_EQ(to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KnownAnswers, Base64IsStrict) {
  EXPECT_EQ(base64_encode(from_hex("666f6f62")), "Zm9vYg==");
  EXPECT_EQ(base64_decode("Zm9vYg==").value_or(std::vector<std::uint8_t>{}), from_hex("666f6f62"));
  // Each text breaks one rule: missing, short or excess padding, a space, a line break, or "-"
  // from the URL alphabet. "Zm9vYh==" is subtler: "h" is 33, one more than "g", and sets a bit
  // beyond the fourth byte. A lenient decoder would return the same four bytes for it, so one
  // value would have two spellings.
  for (const char* refused : {"Zm9vYg", "Zm9vYh==", "Zm9vYg=", " Zm9vYg==", "Zm9v\nYg==", "Zm9vYg===", "Zm9-Yg=="})
    EXPECT_FALSE(base64_decode(refused)) << refused;
}

TEST(KnownAnswers, FrozenSealedFile) {
  testing::TempDir dir;
  // Key and sealing draw from separate counters, so a change in how many bytes the key takes
  // doesn't shift those used for sealing.
  testing::FixedRandom key_random(0x40);
  const ArchiveKeyPair pair = new_archive_key_pair_with(key_random);
  EXPECT_EQ(pair.public_key.id, archive_key_id(pair.public_key.public_key));
  testing::put_file(dir / "plain.zip", "a frozen archive body");
  testing::FixedRandom seal_random(0x80);
  ASSERT_TRUE(seal_archive_with(dir / "plain.zip", pair.public_key, dir / "sealed.tva", seal_random));
  const std::string sealed = testing::read_file(dir / "sealed.tva");
  // A 112-byte header, the 21 bytes of the body and the 16-byte tag: 149 in all.
  ASSERT_EQ(sealed.size(), 112u + 21 + 16);
  // Four letters and a byte of value 1 come first; the recipient key's id follows as 8 raw bytes
  // at offset 5.
  EXPECT_EQ(sealed.substr(0, 5), std::string("TVA1\x01", 5));
  EXPECT_EQ(to_hex({reinterpret_cast<const std::uint8_t*>(sealed.data()) + 5, 8}), pair.public_key.id);
  // The order and number of random draws are frozen too. The header ends in c0 to d2, which are
  // bytes 64 to 82 of a stream that starts at 0x80, so one draw more or less before them would
  // change the file.
  EXPECT_EQ(
      to_hex({reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()}),
      "545641310167ca2ffd6fe9efab493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d75db71f29a53ab9e5"
      "740e638e6fa008752d41a8469651850352c7b1216d400d46c03c8fef693e9818b70cbba8dfe25dfc0c1c2c3c4c5c6c7c8c9cacbccc"
      "dcecfd0d1d2802f9424bd53cad23e8cd3f11ec12452fc00b60c1b1ffff2b30390a83a595b603a6a0ef10a");
  // Comparing bytes shows only that the format is unchanged; opening the file shows that the
  // secret key recovers the body from it.
  ASSERT_TRUE(open_sealed_archive(dir / "sealed.tva", pair.secret_key, dir / "opened.zip"));
  EXPECT_EQ(testing::read_file(dir / "opened.zip"), "a frozen archive body");
}

} // namespace
} // namespace tessalytack::archive
