// Key files: making, reading and opening them, and every way a key file from a bucket can be
// refused before it costs time or memory.
#include "archive/archive_support.hpp"

#include "archive/archive_key.hpp"
#include "archive/crypto.hpp"
#include "error/archive_error_record.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tessalytack::archive {
namespace {

// The highest resident memory of the process so far, in KiB on Linux. It never falls, so the
// difference between two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A key file with other costs, sealed as the program seals one.
WrappedKey key_file_with_costs(const ArchiveSecretKey& key, std::string_view passphrase, const Argon2Costs& costs) {
  // Fixed salt and nonce make the result repeatable. Their sizes, 16 and 24 bytes, have to be ones
  // unwrap_key_file accepts, or the tests would meet a format refusal instead of the costs they
  // are about.
  const std::vector<std::uint8_t> salt(16, 0x11), nonce(24, 0x22);
  std::array<std::uint8_t, 32> derived{};
  EXPECT_TRUE(argon2id(passphrase_bytes(passphrase), salt, {}, {}, costs, derived));
  // The format name and the raw public key are bound in as associated data. They are not
  // encrypted, but opening fails unless the reader supplies the same bytes in the same order.
  std::vector<std::uint8_t> data(kKeyFileFormat.begin(), kKeyFileFormat.end());
  data.insert(data.end(), key.public_key.begin(), key.public_key.end());
  // 32 bytes of private key and the 16-byte Poly1305 tag.
  std::array<std::uint8_t, 48> sealed{};
  aead_seal(derived, std::span<const std::uint8_t, 24>(nonce.data(), 24), key.private_key.span(), data, sealed.data());
  // The costs written here must be those the key was derived with: the reader derives again from
  // these fields, and other values would give another key and look like a wrong passphrase.
  return WrappedKey{.format = std::string(kKeyFileFormat),
                    .id = key.id,
                    .public_key = base64_encode(key.public_key),
                    .kdf = {.name = "argon2id",
                            .version = 19,
                            .memory_kib = costs.memory_kib,
                            .iterations = costs.iterations,
                            .parallelism = costs.parallelism,
                            .salt = base64_encode(salt)},
                    .nonce = base64_encode(nonce),
                    .private_key = base64_encode(sealed)};
}

// One key pair and one key file serve all tests of the suite, since each wrapping costs a full
// Argon2 run. Tests must not change them; those that need a different key file edit a copy.
class KeyFile : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The pair comes first, because wrapping takes both of its halves.
    pair_ = new ArchiveKeyPair(new_archive_key_pair());
    wrapped_ =
        new WrappedKey(wrap_private_key(pair_->secret_key, pair_->public_key, passphrase_bytes("correct horse")));
  }
  static void TearDownTestSuite() {
    delete wrapped_;
    delete pair_;
  }

  // Gives "opened" or the error's text, so a table can hold successes and refusals in the same
  // column. The default passphrase is the one the shared key file was wrapped with.
  static std::string unwrap_failure(const WrappedKey& key_file, std::string_view passphrase = "correct horse") {
    auto opened = unwrap_key_file(key_file, passphrase_bytes(passphrase));
    return opened ? "opened" : seal_error_text(opened.error());
  }

  static inline ArchiveKeyPair* pair_ = nullptr;
  static inline WrappedKey* wrapped_ = nullptr;
};

TEST_F(KeyFile, MadeReadBackAndOpened) {
  EXPECT_EQ(wrapped_->format, "tessalytack-key/1");
  EXPECT_EQ(wrapped_->id, pair_->public_key.id);
  // The salt is random, so it is compared with itself; this pins the other five fields, the costs
  // a new key file gets.
  EXPECT_EQ(wrapped_->kdf, (Kdf{.name = "argon2id",
                                .version = 19,
                                .memory_kib = 65536,
                                .iterations = 3,
                                .parallelism = 1,
                                .salt = wrapped_->kdf.salt}));
  // The key is opened from the parsed text and not from the struct in memory, so a field lost or
  // altered in writing or reading would show.
  const std::string text = key_file_text(*wrapped_);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"tessalytack-key/1\",\n  \"id\": \"")) << text;
  auto read = parse_key_file(text);
  ASSERT_TRUE(read) << seal_error_text(read.error());
  EXPECT_EQ(*read, *wrapped_);
  auto opened = unwrap_key_file(*read, passphrase_bytes("correct horse"));
  ASSERT_TRUE(opened) << seal_error_text(opened.error());
  EXPECT_EQ(opened->private_key, pair_->secret_key.private_key);
  EXPECT_EQ(opened->public_half(), pair_->public_key);

  // A second key file of the same key and passphrase has its own salt and nonce; both open.
  const WrappedKey second = wrap_private_key(pair_->secret_key, pair_->public_key, passphrase_bytes("correct horse"));
  EXPECT_NE(second.kdf.salt, wrapped_->kdf.salt);
  EXPECT_NE(second.nonce, wrapped_->nonce);
  // The same 32 bytes are sealed, but under another derived key and nonce, so the ciphertext
  // differs too.
  EXPECT_NE(second.private_key, wrapped_->private_key);
  EXPECT_EQ(unwrap_failure(second), "opened");
}

TEST_F(KeyFile, RefusalsInTheirOrder) {
  // Returns a changed copy of the shared key file. Each edited case differs from a working one in
  // a single field, so the message can only come from that field.
  const auto edited = [](auto&& change) {
    WrappedKey key_file = *wrapped_;
    change(key_file);
    return key_file;
  };
  struct Case {
    const char* label;
    WrappedKey key_file;
    std::string passphrase;
    std::string failure;
  };
  // The limits are tried one step outside: 17 where 16 is the most, and 0 where Argon2 needs at
  // least 1. Argon2 also needs 8 KiB for each lane, so 4 KiB is too little even for one. A value
  // too large and a value that is impossible have different messages. White space is accepted
  // around the public key but not around the salt.
  const Case cases[] = {
      {"wrong passphrase", *wrapped_, "correct horse!", "wrong passphrase"},
      {"format", edited([](WrappedKey& k) { k.format = "tessalytack-key/2"; }), "correct horse",
       "unreadable key file: unknown format"},
      {"public not Base64", edited([](WrappedKey& k) { k.public_key = "not base64!"; }), "correct horse",
       "unreadable key file: public key is not base64"},
      {"public of 31 bytes", edited([](WrappedKey& k) { k.public_key = base64_encode(std::vector<std::uint8_t>(31)); }),
       "correct horse", "unreadable key file: public key is not 32 bytes"},
      {"spaces around public", edited([](WrappedKey& k) { k.public_key = "  " + k.public_key + "\n"; }),
       "correct horse", "opened"},
      {"spaces around salt", edited([](WrappedKey& k) { k.kdf.salt = " " + k.kdf.salt + " "; }), "correct horse",
       "unreadable key file: salt"},
      {"nonce", edited([](WrappedKey& k) { k.nonce = base64_encode(std::vector<std::uint8_t>(12)); }), "correct horse",
       "unreadable key file: nonce"},
      {"private key", edited([](WrappedKey& k) { k.private_key = k.kdf.salt; }), "correct horse",
       "unreadable key file: private key"},
      {"derivation name", edited([](WrappedKey& k) { k.kdf.name = "scrypt"; }), "correct horse",
       "unreadable key file: unknown key derivation"},
      {"derivation version", edited([](WrappedKey& k) { k.kdf.version = 16; }), "correct horse",
       "unreadable key file: unknown key derivation"},
      {"17 iterations", edited([](WrappedKey& k) { k.kdf.iterations = 17; }), "correct horse",
       "unreadable key file: key derivation cost beyond the limits"},
      {"17 lanes", edited([](WrappedKey& k) { k.kdf.parallelism = 17; }), "correct horse",
       "unreadable key file: key derivation cost beyond the limits"},
      {"0 iterations", edited([](WrappedKey& k) { k.kdf.iterations = 0; }), "correct horse",
       "unreadable key file: invalid key derivation cost"},
      {"0 lanes", edited([](WrappedKey& k) { k.kdf.parallelism = 0; }), "correct horse",
       "unreadable key file: invalid key derivation cost"},
      {"4 KiB", edited([](WrappedKey& k) { k.kdf.memory_kib = 4; }), "correct horse",
       "unreadable key file: invalid key derivation cost"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unwrap_failure(c.key_file, c.passphrase), c.failure) << c.label;
}

TEST_F(KeyFile, TwoLanesOpen) {
  // The program's own key files use one lane, so this one is built by hand. 8 MiB and a single
  // pass keep the two derivations below cheap.
  const WrappedKey two_lanes =
      key_file_with_costs(pair_->secret_key, "pass", {.memory_kib = 8192, .iterations = 1, .parallelism = 2});
  EXPECT_EQ(unwrap_failure(two_lanes, "pass"), "opened");
  // Only the case of one letter differs; passphrases are compared exactly through the derived key.
  EXPECT_EQ(unwrap_failure(two_lanes, "Pass"), "wrong passphrase");
}

TEST_F(KeyFile, RefusedBeforeAnyMemoryIsSpent) {
  // Read after the suite's set-up, so the 64 MiB of wrapping the shared key file already count in
  // this peak.
  const long before = peak_rss_kib();
  // The most a key file may ask (1 GiB, 16 passes, 16 lanes) with an edited id: the mismatch is
  // found before Argon2 runs, or this test would take a minute and a gigabyte.
  WrappedKey edited_id = *wrapped_;
  edited_id.kdf.memory_kib = kMaxMemoryKib;
  edited_id.kdf.iterations = kMaxIterations;
  edited_id.kdf.parallelism = kMaxParallelism;
  // Picks a digit sure to differ from the present one: "0…" becomes "1…", anything else becomes
  // "0…". The id keeps its length and stays hex, so it is wrong only in value.
  edited_id.id[0] = edited_id.id[0] == '0' ? '1' : '0';
  auto opened = unwrap_key_file(edited_id, passphrase_bytes("correct horse"));
  // The passphrase is the right one, so the refusal is due to the id alone.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SealErrorKind::KeyMismatch);
  EXPECT_EQ(seal_error_text(opened.error()), "the key file's id does not match its key");

  // One KiB over the limit with the id left intact, so the cost check is what answers.
  WrappedKey too_much = *wrapped_;
  too_much.kdf.memory_kib = kMaxMemoryKib + 1;
  EXPECT_EQ(unwrap_failure(too_much), "unreadable key file: key derivation cost beyond the limits");
  // The margin is 4 MiB. Argon2 fills the memory it is given, so a run at the limit would touch
  // 1,048,576 KiB and go far past it.
  EXPECT_LT(peak_rss_kib() - before, 4096);
}

TEST_F(KeyFile, StoredTextIsReadStrictly) {
  const std::string text = key_file_text(*wrapped_);
  // The first input is 65,537 spaces, which is no JSON either; that the message speaks of size
  // shows the length is checked before parsing. The last one cuts the closing brace off the good
  // text and adds a member, which works only while key_file_text ends in "}" with nothing after
  // it.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kMaxKeyFileBytes + 1, ' '), "unreadable key file: the key file is larger than 64 KiB"},
      {"[]", "unreadable key file: invalid length 0, expected struct WrappedKey with 6 elements"},
      {"{\"format\":\"tessalytack-key/1\"}", "unreadable key file: missing field `id`"},
      {text.substr(0, text.size() - 1) + ",\"id\":\"x\"}", "unreadable key file: duplicate field `id`"},
  };
  for (const auto& [input, failure] : cases) {
    auto read = parse_key_file(input);
    // Fatal, because error() on the next line needs a failed result.
    ASSERT_FALSE(read) << failure;
    EXPECT_EQ(seal_error_text(read.error()), failure);
  }
  // Unknown members are ignored; white space around the object is allowed.
  auto read = parse_key_file(" " + text.substr(0, text.size() - 1) + ",\"note\":1}\n");
  ASSERT_TRUE(read);
  // Equal to the original: the extra "note" leaves no trace in what was read.
  EXPECT_EQ(*read, *wrapped_);
}

// Fixes how seal errors are reported to the caller of a command: the code, the optional detail and
// the message.
TEST(SealErrorRecord, CodesAndDetails) {
  using error::ErrorCode;
  using error::ErrorDetail;
  struct Case {
    SealError seal;
    ErrorCode code;
    std::optional<ErrorDetail> detail;
  };
  // A wrong passphrase and an archive for another key have details of their own, since the user
  // can act on them. The other faults of a key file or archive share archive_damaged. A full disk
  // is not the request's fault, so it is internal and has no detail.
  const Case cases[] = {
      {SealError::of(SealErrorKind::WrongPassphrase), ErrorCode::invalid_request, ErrorDetail::wrong_passphrase},
      {SealError::other_key("aa", "bb"), ErrorCode::invalid_request, ErrorDetail::archive_other_key},
      {SealError::of(SealErrorKind::KeyMismatch), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::unreadable("salt"), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::of(SealErrorKind::NotAnArchive), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::unsupported(3), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::of(SealErrorKind::Damaged), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::of(SealErrorKind::TooLarge), ErrorCode::invalid_request, ErrorDetail::archive_damaged},
      {SealError::from_io(IoError::from_errno(ENOSPC)), ErrorCode::internal, std::nullopt},
  };
  for (const Case& c : cases) {
    const error::CommandError record = error::seal_error_record(c.seal);
    EXPECT_EQ(record.code, c.code) << record.message;
    EXPECT_EQ(record.detail, c.detail) << record.message;
    // The record carries the seal error's own text unchanged, so wording is decided in
    // seal_error_text alone.
    EXPECT_EQ(record.message, seal_error_text(c.seal));
  }
  // Pins the order of the arguments: first the key the archive is sealed to, then the key that was
  // tried.
  EXPECT_EQ(error::seal_error_record(SealError::other_key("00aa", "11bb")).message,
            "the archive is sealed to key 00aa, not 11bb");
}

} // namespace
} // namespace tessalytack::archive
