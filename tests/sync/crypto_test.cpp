/*
 * Holds the primitives to the published RFC vectors first, then tests the formats built on them:
 * device key documents, sealed bodies, signed statements and the handover of the library key. The
 * later tests lean on the earlier ones, as when a sealed body is rebuilt by hand from frame_key
 * and the bare cipher and compared byte for byte. Refusals are checked by their exact CryptoError,
 * so a failure for another reason does not pass. No test needs another to have run, and a counting
 * source stands in for the system's randomness, with a failing variant for the error paths.
 */
#include "sync/crypto/device_key.hpp"
#include "sync/crypto/handshake.hpp"
#include "sync/crypto/labels.hpp"
#include "sync/crypto/sealing.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessalytack::sync::crypto {
namespace {

using testing::filled;
using testing::from_hex;
using testing::hex_array;
using testing::to_hex;

// Two single multiplications with unrelated inputs, then a chain of 1,000 in which each result is
// the next scalar, so one wrong result anywhere spoils the end value.
TEST(X25519, MatchesTheRfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto out = x25519(hex_array<32>(c.scalar), hex_array<32>(c.u));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(*out), c.out);
  }

  // k = u = 9, then k takes the result and u the old k.
  Key32 k{};
  k[0] = 9;
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    // `next` is needed because `u` must receive the old `k`; writing the result straight into `k`
    // would lose it.
    Key32 next = *x25519(k, u);
    u = k;
    k = next;
    // The RFC gives a value after one round too. If this one holds and the last one fails, the
    // fault shows only for some inputs.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, AgreesAsInRfc7748AndSpendsTheEphemeralKey) {
  EphemeralKey alice =
      EphemeralKey::from_private(hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EphemeralKey bob =
      EphemeralKey::from_private(hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(to_hex(alice.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Taken now because the next line moves `alice` away, while bob's agreement still needs her
  // public key. Bob's own is read in that line, before he is moved in turn.
  PublicKey alice_public = alice.public_key();
  auto from_alice = x25519_shared_secret(std::move(alice), bob.public_key());
  auto from_bob = x25519_shared_secret(std::move(bob), alice_public);
  ASSERT_TRUE(from_alice && from_bob);
  EXPECT_EQ(to_hex(*from_alice), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*from_alice, *from_bob);

  // The key was moved into the first agreement: a second one is refused.
  EXPECT_EQ(x25519_shared_secret(std::move(alice), alice_public).error(), CryptoError::BadKey); // NOLINT
  // A low-order peer key gives the all-zero secret, which is refused.
  testing::CountingRandom random;
  auto fresh = x25519_generate(random);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(x25519_shared_secret(std::move(*fresh), PublicKey{}).error(), CryptoError::BadKey);
  // The second argument makes the source fail. Generation has to report that and must not hand out
  // a key made without random bytes.
  testing::CountingRandom broken(0, true);
  EXPECT_EQ(x25519_generate(broken).error(), CryptoError::NoRandom);
}

// Ed25519 signatures are deterministic, so the signature itself can be compared and not only
// verified. Each case runs from seed to public key to signature, then verifies it and verifies a
// damaged copy.
TEST(Ed25519, SignsAsInRfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    std::string message;
    const char* signature;
  };
  // Hex digits, not text: the literals join into one string that from_hex turns into bytes, as it
  // does for every message below. "72" is thus a message of one byte, and "" is the empty message.
  const std::string message_1024 =
      "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23f"
      "b1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c"
      "941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a82"
      "1a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
      "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53"
      "f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
      "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759"
      "d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
      "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22"
      "f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8"
      "fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb"
      "038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
      "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986"
      "780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e"
      "1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a"
      "43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b"
      "50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4f"
      "de7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8c"
      "ac60c905c15fc910840b94c00a0b9d0";
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "d"
       "c027beceea1ec40a"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", message_1024,
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a"
       "6"
       "ac00a9704a188a03"},
      // SHA(abc): the message is SHA-512 of "abc".
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e"
       "2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17"
       "a"
       "d9bef1177331a704"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_key);
    SigningKey key = SigningKey::from_seed(hex_array<32>(c.seed));
    Bytes message = from_hex(c.message);
    EXPECT_EQ(to_hex(key.public_key()), c.public_key);
    Signature signature = sign_statement(key, message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(verify_statement(key.public_key(), message, signature).has_value());
    // One flipped bit in the first half of the signature, the encoded point R, must be enough for
    // a refusal.
    signature[7] ^= 0x10;
    EXPECT_EQ(verify_statement(key.public_key(), message, signature).error(), CryptoError::BadSignature);
  }
  // 2046 hex digits are 1023 bytes, the length of the RFC's long message. A piece lost from the
  // joined literals shows up here and not only as a puzzling wrong signature.
  EXPECT_EQ(message_1024.size(), 2046u);
}

TEST(ChaCha20Poly1305, SealsAsInRfc8439) {
  Key32 key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce12 nonce = hex_array<12>("070000004041424344454647");
  Bytes associated = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                      "sunscreen would be it.";
  // A copy, because sealing overwrites its buffer with the ciphertext and `plain` is needed for
  // the comparison at the end.
  Bytes text(plain.begin(), plain.end());
  // The tag comes back separately, so the ciphertext keeps the length of the text. The associated
  // bytes are covered by the tag but appear in neither output.
  Tag16 tag = aead_seal_in_place(key, nonce, associated, text);
  EXPECT_EQ(to_hex(text),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7"
            "bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // Opening also works in place, and `text` holds the plaintext again only if this succeeds; hence
  // the ASSERT before it is read.
  ASSERT_TRUE(aead_open_in_place(key, nonce, associated, text, tag));
  EXPECT_EQ(std::string(text.begin(), text.end()), plain);
}

TEST(Hkdf, DerivesAsInRfc5869) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  // The inputs of the RFC's second case are runs of 80 counting bytes: 0x00 to 0x4f, 0x60 to 0xaf
  // and 0xb0 to 0xff. The last run ends exactly at the largest byte value, so no cast wraps.
  std::string ikm_a2, salt_a2, info_a2;
  for (int i = 0; i < 80; ++i) {
    ikm_a2 += to_hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(i)});
    salt_a2 += to_hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(0x60 + i)});
    info_a2 += to_hex(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(0xb0 + i)});
  }
  const std::string ikm_a1 = to_hex(filled<22>(0x0b));
  // The lengths are chosen around the 32-byte hash: 42 takes one full block and 10 bytes of a
  // second, 82 takes two full blocks and 18 bytes of a third. Both thus check the chaining of
  // blocks and the cut of the last one.
  const Case cases[] = {
      {ikm_a1, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm_a2, salt_a2, info_a2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {ikm_a1, "", "", 42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // hkdf_sha256 takes the salt before the key material, while Case lists the key material first.
  // Both are byte strings, so a swap would compile.
  for (const Case& c : cases)
    EXPECT_EQ(to_hex(hkdf_sha256(from_hex(c.salt), from_hex(c.ikm), from_hex(c.info), c.length)), c.okm);
}

// RFC 8410 section 10.3: version 2 with an attribute and the public key.
constexpr const char* kRfc8410Document =
    "3072020101300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842a01f301d060a2a8648"
    "86f70d01090914310f0c0d437572646c652043686169727381210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad7031"
    "66e1";

// A document has to carry the public key beside the seed, and the two have to agree. Every refusal
// gives the same BadKey.
TEST(DeviceKey, ReadsVersionTwoDocumentsOnly) {
  auto key = load_device_key(from_hex(kRfc8410Document));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(to_hex(key->public_key()), "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");

  // The last byte belongs to the public key. The seed is untouched, so this document is well
  // formed but its halves no longer match.
  Bytes altered = from_hex(kRfc8410Document);
  altered.back() ^= 0x01;
  // Version 1 of the format with the same seed and no public key, so there is nothing to check the
  // seed against.
  const Bytes version_one =
      from_hex("302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
  // Our writer leaves out the attribute of the RFC's example: that document has 116 bytes, the
  // attribute takes 33, and 83 remain.
  Bytes ours = device_key_document(*key);
  Bytes extra = ours;
  extra.push_back(0);
  Bytes cut(ours.begin(), ours.end() - 1);
  // One byte too many is refused just as one too few is, and so is an empty document.
  for (const Bytes& refused : {altered, version_one, extra, cut, Bytes{}})
    EXPECT_EQ(load_device_key(refused).error(), CryptoError::BadKey);

  // Our own document: the same key back, 83 bytes.
  EXPECT_EQ(ours.size(), 83u);
  // The seed is compared and not only the public key, as the seed is what later signatures are
  // made from.
  auto back = load_device_key(ours);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seed(), key->seed());

  testing::CountingRandom random;
  auto generated = generate_device_key(random);
  ASSERT_TRUE(generated.has_value());
  // The limit has to admit what generate_device_key writes, or a new key could not be stored and
  // read back.
  EXPECT_LE(generated->size(), kMaxDeviceKeyDocument);
  EXPECT_TRUE(load_device_key(*generated).has_value());
  testing::CountingRandom broken(0, true);
  EXPECT_EQ(generate_device_key(broken).error(), CryptoError::NoRandom);
}

// Values shared by the sealing tests: bodies go from `sender` to `x`, and `y` is another device of
// the same library that must not read them. The header holds epoch 7, a stream id and sequence 1.
// Each test gets a fresh copy, so changing a field affects no other test.
struct SealFixture : ::testing::Test {
  Key32 library_key = filled<32>(0x42);
  DeviceId sender = filled<16>(0x11);
  DeviceId x = filled<16>(0x22);
  DeviceId y = filled<16>(0x33);
  BodyHeader header{kBodyVersion, kKindSealed, 7, filled<16>(0x5a), 1};
};

TEST_F(SealFixture, SealsWithTheSequenceInHeaderAndNonce) {
  Bytes sealed = seal_body(library_key, header, sender, FrameTarget::device(x), {});
  // An empty plaintext gives the smallest body: 30 bytes of header and 16 of tag. ASSERT, because
  // the slices below read inside those 30 bytes.
  ASSERT_EQ(sealed.size(), 46u);
  // The sequence is the last header field, after version (1 byte), kind (1), epoch (4) and stream
  // (16): 1 + 1 + 4 + 16 = 22. Its eight bytes run most significant first.
  EXPECT_EQ(to_hex(ByteView(sealed).subspan(22, 8)), "0000000000000001");
  // Version 1, kind 1, then epoch 7 in four bytes, most significant first.
  EXPECT_EQ(to_hex(ByteView(sealed).first(6)), "010100000007");

  // The same body from the bare primitives: nonce of eleven zeros and a one, header, sender, target.
  Bytes plain = {'h', 'i'};
  Bytes body = seal_body(library_key, header, sender, FrameTarget::device(x), plain);
  // The key depends on library key, epoch, stream and sender, but not on the target or the
  // sequence. The target enters through the associated data and the sequence through the nonce.
  Key32 key = frame_key(library_key, 7, header.stream, sender);
  Nonce12 nonce{};
  nonce[11] = 1;
  auto head = header.bytes();
  // Sender and target are authenticated but not sent: the body compared below is only header,
  // ciphertext and tag. The opener has to know both from elsewhere.
  Bytes associated = joined({head, sender, x});
  Bytes text = plain;
  Tag16 tag = aead_seal_in_place(key, nonce, associated, text);
  EXPECT_EQ(body, joined({head, text, tag}));

  // This opens the first, empty body. An empty plaintext is a valid result and not an error.
  auto opened = open_body(library_key, sender, x, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_EQ(opened->sequence, 1u);
  EXPECT_EQ(opened->epoch, 7u);
  EXPECT_EQ(opened->stream, header.stream);
}

// NotSealed is for bytes that do not have the shape of a sealed body, as opposed to DoesNotOpen
// for a well-shaped body with the wrong key, parties or content.
TEST_F(SealFixture, RefusesWhatIsNotSealed) {
  Bytes valid = seal_body(library_key, header, sender, FrameTarget::everyone(), {});
  // Copies the valid body and changes one byte, so each case is wrong in one place only.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = valid;
    b[at] = value;
    return b;
  };
  // `valid` has the least size, 46 bytes, so 45 is already too short and 29 does not even fill the
  // header. Version 2 is unknown, and kinds 0 and 3 lie on either side of the two body kinds, 1
  // and 2.
  const Bytes cases[] = {Bytes{},    Bytes(valid.begin(), valid.end() - 1),   with(0, 2), with(1, 0),
                         with(1, 3), Bytes(valid.begin(), valid.begin() + 29)};
  for (const Bytes& body : cases)
    EXPECT_EQ(open_body(library_key, sender, x, body).error(), CryptoError::NotSealed) << to_hex(body);
}

// The body does not say whom it is for. open_body accepts one sealed for the given device or for
// everyone; one sealed for no device opens only through open_body_to with that target named.
TEST_F(SealFixture, OpensOnlyForItsTarget) {
  Bytes plain = {1, 2, 3};
  Bytes for_x = seal_body(library_key, header, sender, FrameTarget::device(x), plain);
  Bytes for_all = seal_body(library_key, header, sender, FrameTarget::everyone(), plain);
  Bytes for_none = seal_body(library_key, header, sender, FrameTarget::none(), plain);
  EXPECT_TRUE(open_body(library_key, sender, x, for_x).has_value());
  // The answer is the same as for a damaged body, so a device cannot tell from the error that the
  // body was meant for another.
  EXPECT_EQ(open_body(library_key, sender, y, for_x).error(), CryptoError::DoesNotOpen);
  EXPECT_TRUE(open_body(library_key, sender, x, for_all).has_value());
  EXPECT_TRUE(open_body(library_key, sender, y, for_all).has_value());
  EXPECT_EQ(open_body(library_key, sender, x, for_none).error(), CryptoError::DoesNotOpen);
  EXPECT_TRUE(open_body_to(library_key, sender, FrameTarget::none(), for_none).has_value());

  // Covers all 49 bytes, 30 of header, 3 of ciphertext and 16 of tag: no byte may change without a
  // refusal.
  for (std::size_t at = 0; at < for_x.size(); ++at) {
    Bytes flipped = for_x;
    // Kind 1 becomes kind 2, still a body kind; another version is no sealed body at all.
    flipped[at] ^= at == 1 ? 0x03 : 0x80;
    auto result = open_body(library_key, sender, x, flipped);
    EXPECT_EQ(result.error(), at == 0 ? CryptoError::NotSealed : CryptoError::DoesNotOpen) << at;
  }
  // The sender is an input of both the frame key and the associated data, so a body passed off as
  // another device's does not open.
  EXPECT_EQ(open_body(library_key, y, x, for_x).error(), CryptoError::DoesNotOpen);
  EXPECT_EQ(open_body(filled<32>(0x43), sender, x, for_x).error(), CryptoError::DoesNotOpen);
}

// Each line changes one input: stream, epoch, then sender. The nonce holds only the sequence, so
// two streams that both start at 1 would repeat a nonce under a shared key, and with ChaCha20 that
// gives away the XOR of the two plaintexts.
TEST_F(SealFixture, GivesEveryStreamItsOwnFrameKey) {
  EXPECT_NE(frame_key(library_key, 7, filled<16>(1), sender), frame_key(library_key, 7, filled<16>(2), sender));
  EXPECT_NE(frame_key(library_key, 7, filled<16>(1), sender), frame_key(library_key, 8, filled<16>(1), sender));
  EXPECT_NE(frame_key(library_key, 7, filled<16>(1), sender), frame_key(library_key, 7, filled<16>(1), x));
}

TEST(Statements, HaveTheirFixedWidths) {
  DeviceId pending = filled<16>(1);
  DeviceId hub = filled<16>(2);
  HandshakeParty hub_party{hub, filled<32>(3), filled<32>(4)};
  // 19 bytes of label, a zero byte, 32 of nonce and 16 of device id make 68. The account id sits
  // between label and zero byte and is the only part whose length varies.
  EXPECT_EQ(relay_hello_statement("", filled<32>(5), pending)->size(), 68u);
  EXPECT_EQ(relay_hello_statement("account-7", filled<32>(5), pending)->size(), 68u + 9u);
  // The arguments make up 16 + 16 + 32 + 32 = 96 of these 120 bytes. The signer and the verifier
  // have to build identical bytes, so a changed width breaks every signature between differing
  // builds.
  EXPECT_EQ(pair_offer_statement(pending, hub, filled<32>(6), filled<32>(7)).size(), 120u);
  EXPECT_EQ(pair_accept_statement(pending, filled<32>(7), filled<32>(6), hub_party).size(), 185u);
  EXPECT_EQ(rekey_offer_statement(pending, hub, filled<32>(8), filled<32>(7)).size(), 121u);
  EXPECT_EQ(rekey_accept_statement(filled<32>(9)).size(), 58u);

  Bytes hello = *relay_hello_statement("ab", filled<32>(5), pending);
  // 21 is the 19-byte label and the two letters of the account id; the zero byte that ends the id
  // follows at index 21.
  EXPECT_EQ(std::string(hello.begin(), hello.begin() + 21), std::string(RELAY_HELLO_LABEL) + "ab");
  EXPECT_EQ(hello[21], 0x00);
  // With a zero byte inside, "a\0b" and "a" + nonce starting "b..." could sign the same bytes.
  using namespace std::string_view_literals;
  // The `sv` suffix keeps all three characters. As a plain C string the id would end at the zero
  // byte and pass as "a".
  EXPECT_EQ(relay_hello_statement("a\0b"sv, filled<32>(5), pending).error(), CryptoError::BadAccountId);
  SigningKey key = SigningKey::from_seed(filled<32>(1));
  EXPECT_EQ(sign_relay_hello(key, "a\0b"sv, filled<32>(5), pending).error(), CryptoError::BadAccountId);
  auto signature = sign_relay_hello(key, "ab", filled<32>(5), pending);
  ASSERT_TRUE(signature.has_value());
  // The signature is checked against the statement built separately above, which shows that
  // sign_relay_hello signs exactly those bytes.
  EXPECT_TRUE(verify_statement(key.public_key(), hello, *signature).has_value());
}

// The library key is sealed under a key made for one exchange. Opening needs the same exchange
// kind, secret and transcript, and also the epoch and device id it was sealed for.
TEST(Exchange, SealsTheLibraryKeyOncePerExchangeKey) {
  HandshakeParty pending{filled<16>(1), filled<32>(2), filled<32>(3)};
  HandshakeParty hub{filled<16>(4), filled<32>(5), filled<32>(6)};
  Digest transcript = handshake_transcript(ExchangeKind::Pairing, pending, hub);
  EXPECT_NE(transcript, handshake_transcript(ExchangeKind::Rekey, pending, hub));
  // Two holders of the same key, as each side of an exchange derives its own. One is spent by
  // sealing while the other goes on to open.
  ExchangeKey sealing = handshake_key(ExchangeKind::Pairing, filled<32>(7), transcript);
  ExchangeKey opening = handshake_key(ExchangeKind::Pairing, filled<32>(7), transcript);
  Key32 library_key = filled<32>(8);

  auto sealed = seal_library_key(sealing, 3, pending.device, library_key);
  ASSERT_TRUE(sealed.has_value());
  // Spent even though the arguments are the same: a retry has to send the first result again or
  // start a new exchange.
  EXPECT_EQ(seal_library_key(sealing, 3, pending.device, library_key).error(), CryptoError::Spent);
  EXPECT_EQ(open_library_key(opening, 3, pending.device, *sealed).value(), library_key);
  // Epoch and recipient are bound to the sealed key, so it cannot be presented under another epoch
  // or to another device.
  EXPECT_EQ(open_library_key(opening, 4, pending.device, *sealed).error(), CryptoError::DoesNotOpen);
  EXPECT_EQ(open_library_key(opening, 3, hub.device, *sealed).error(), CryptoError::DoesNotOpen);
  // Secret and transcript are those of the pairing, so the kind alone has to make this key
  // different.
  ExchangeKey rekey = handshake_key(ExchangeKind::Rekey, filled<32>(7), transcript);
  EXPECT_EQ(open_library_key(rekey, 3, pending.device, *sealed).error(), CryptoError::DoesNotOpen);
  // A moved-from holder seals nothing.
  ExchangeKey moved = std::move(rekey);
  EXPECT_EQ(seal_library_key(rekey, 3, pending.device, library_key).error(), CryptoError::Spent); // NOLINT
  // The right to seal moves with the key. The failed opening above did not use it up; only sealing
  // does.
  EXPECT_TRUE(seal_library_key(moved, 3, pending.device, library_key).has_value());
}

TEST(Exchange, ShowsThePairingCodeAsSixDigits) {
  // The code has to stay below 1,000,000 to fit six digits. Fifty different inputs are a sample of
  // that bound, not a proof.
  for (std::uint8_t i = 0; i < 50; ++i)
    EXPECT_LT(pairing_code(filled<32>(i), filled<32>(static_cast<std::uint8_t>(i + 1))), 1'000'000u);
  // The code is a number, so its leading zeros exist only in the text: 42 gets four of them and
  // 99,999 gets one. Without them the two screens would show codes of varying length.
  EXPECT_EQ(pairing_code_text(42), "000042");
  EXPECT_EQ(pairing_code_text(99'999), "099999");
  EXPECT_EQ(pairing_code_text(123'456), "123456");
}

} // namespace
} // namespace tessalytack::sync::crypto
