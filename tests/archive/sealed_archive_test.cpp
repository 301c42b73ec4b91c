// Sealing and opening whole files: sizes at the chunk edges, every region of the format
// damaged, cut or extended, and nothing left behind after a failure.
#include "archive/archive_support.hpp"

#include "archive/archive_key.hpp"
#include "archive/known_answer_seams.hpp"
#include "archive/sealed_archive.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tessalytack::archive {
namespace {

namespace fs = std::filesystem;

// Seals plain files of chosen sizes, then opens the result whole, altered, cut or lengthened, and
// checks how it is refused. The fixture holds one key pair and the path of the sealed file; the
// tests take sealed bytes from it, change a copy in memory and have that written out and opened.
// Plain and damaged inputs stay outside the `out` folder, so a listing of `out` shows what a
// failed call left there. The offsets rest on a 112-byte header followed by chunks of up to 65536
// bytes, which grow by 16 when sealed.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The second term keeps chunks from being equal: i * 131 alone repeats after 256 bytes, but i /
  // 251 makes byte 65536 a 5 (261 & 0xFF) where byte 0 is 0. Chunks swapped or repeated on opening
  // would therefore show.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// A test may seal more than once; `sealed_` then holds the latest result, while the returned
// strings keep the earlier ones.
class SealedArchive : public ::testing::Test {
protected:
  void SetUp() override {
    // A fixed seed gives the same key pair on each run, so a failure at some byte offset can be
    // repeated.
    testing::FixedRandom random(7);
    pair_ = std::make_unique<ArchiveKeyPair>(new_archive_key_pair_with(random));
    sealed_ = dir_ / "out" / "archive.tva";
    fs::create_directories(sealed_.parent_path());
  }

  // Seals `size` bytes; the sealed bytes.
  std::string seal(std::size_t size) {
    // The checks in here are EXPECT, not ASSERT, because ASSERT returns without a value and so
    // compiles only in void functions.
    testing::put_file(dir_ / "plain.zip", pattern(size));
    EXPECT_TRUE(seal_archive(dir_ / "plain.zip", pair_->public_key, sealed_));
    return testing::read_file(sealed_);
  }

  // The input goes beside `out`, not into it, so that it does not count as a leftover in
  // `expect_nothing_opened`.
  std::expected<void, SealError> open_bytes(std::string_view sealed) {
    testing::put_file(dir_ / "damaged.tva", sealed);
    return open_sealed_archive(dir_ / "damaged.tva", pair_->secret_key, dir_ / "out" / "opened.zip");
  }

  // The output folder holds the sealed file at most: no opened file, no temporary.
  void expect_nothing_opened() {
    // The whole listing is compared, so a test must have sealed to `sealed_` before it calls this.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir_ / "out"))
      names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"archive.tva"});
  }

  testing::TempDir dir_;
  std::unique_ptr<ArchiveKeyPair> pair_;
  fs::path sealed_;
};

TEST_F(SealedArchive, RoundTripsAtTheChunkEdges) {
  // Both sides of a chunk boundary, the empty file, and 196608, which is exactly three full
  // chunks.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 196608u}) {
    SCOPED_TRACE(size);
    const std::string sealed = seal(size);
    EXPECT_EQ(sealed.size(), sealed_size(size));
    ASSERT_TRUE(open_sealed_archive(sealed_, pair_->secret_key, dir_ / "out" / "opened.zip"));
    EXPECT_EQ(testing::read_file(dir_ / "out" / "opened.zip"), pattern(size));
    struct stat facts {};
    ASSERT_EQ(::stat(sealed_.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_EQ(read_sealed_key_id(sealed_).value_or(""), pair_->public_key.id);
    // Removed so that the next size again opens to a path that does not exist.
    fs::remove(dir_ / "out" / "opened.zip");
  }
  // An empty file still has one chunk, which adds only its 16 bytes: 112 + 16 = 128. One byte past
  // a full chunk costs 17 more.
  EXPECT_EQ(sealed_size(0), 128u);
  EXPECT_EQ(sealed_size(65536), 112u + 65552u);
  EXPECT_EQ(sealed_size(65537), 112u + 65552u + 17u);
}

TEST_F(SealedArchive, EveryDamagedByteIsRefused) {
  // No value means that the bytes opened, which the callers treat as a failure.
  const auto kind_of = [&](std::string_view bytes) {
    auto opened = open_bytes(bytes);
    return opened ? std::optional<SealErrorKind>{} : std::optional(opened.error().kind);
  };
  // Flips the lowest bit of one byte. The expected kind follows the header layout: bytes 0 to 3
  // mark the format, byte 4 is the version, bytes 5 to 12 are the key id, and from 13 on a change
  // counts as damage. ASSERT leaves only this lambda, so the loops go on to the next offset.
  const auto expect_refused = [&](const std::string& sealed, std::size_t at) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    const auto kind = kind_of(damaged);
    ASSERT_TRUE(kind) << at;
    if (at < 4)
      EXPECT_EQ(*kind, SealErrorKind::NotAnArchive) << at;
    else if (at == 4)
      EXPECT_EQ(*kind, SealErrorKind::UnsupportedVersion) << at;
    else if (at < 13)
      EXPECT_EQ(*kind, SealErrorKind::OtherKey) << at;
    else
      EXPECT_EQ(*kind, SealErrorKind::Damaged) << at;
  };
  // Every byte of a one-chunk file; of a two-chunk file the header, the edges of both chunks
  // and a sample inside them.
  const std::string small = seal(300);
  for (std::size_t at = 0; at < small.size(); ++at)
    expect_refused(small, at);
  const std::string sealed = seal(70000);
  // 70000 bytes seal to 70144. The first chunk ends at 112 + 65552 = 65664, inside the window from
  // 65640 to 65680.
  for (std::size_t at = 0; at < sealed.size(); ++at)
    if (at < 140 || at >= sealed.size() - 40 || at % 997 == 0 || (at >= 65640 && at <= 65680))
      expect_refused(sealed, at);
  std::string version_two = sealed;
  version_two[4] = 2;
  auto opened = open_bytes(version_two);
  ASSERT_FALSE(opened);
  EXPECT_EQ(seal_error_text(opened.error()), "archive version 2 is not supported");
  std::string other_key = sealed;
  // The message must show the id found in the file, read back from the altered bytes 5 to 12,
  // beside the id of the key used.
  other_key[5] = static_cast<char>(other_key[5] ^ 0xFF);
  opened = open_bytes(other_key);
  ASSERT_FALSE(opened);
  EXPECT_EQ(seal_error_text(opened.error()),
            "the archive is sealed to key " +
                testing::to_hex({reinterpret_cast<const std::uint8_t*>(other_key.data()) + 5, 8}) + ", not " +
                pair_->public_key.id);
  expect_nothing_opened();
}

TEST_F(SealedArchive, CutAndExtendedFilesAreRefused) {
  const std::string two_chunks = seal(65536 + 100);
  const std::string one_full = seal(65536);
  struct Case {
    const char* label;
    std::string bytes;
    SealErrorKind kind;
  };
  // Some cuts fall exactly on a chunk boundary. Without its last chunk the file ends at 65664 with
  // a first chunk that is intact, so the missing end itself has to be noticed. The 16 appended
  // bytes have the length of a sealed empty chunk. With fewer than four bytes the format mark is
  // incomplete, hence NotAnArchive and not Damaged.
  const Case cases[] = {
      {"three bytes", two_chunks.substr(0, 3), SealErrorKind::NotAnArchive},
      {"four bytes", two_chunks.substr(0, 4), SealErrorKind::Damaged},
      {"header only", two_chunks.substr(0, 112), SealErrorKind::Damaged},
      {"inside a chunk", two_chunks.substr(0, 112 + 30000), SealErrorKind::Damaged},
      {"a fragment shorter than a tag", two_chunks.substr(0, 112 + 65552 + 10), SealErrorKind::Damaged},
      {"without its last chunk", two_chunks.substr(0, 112 + 65552), SealErrorKind::Damaged},
      {"an appended empty chunk", one_full + std::string(16, '\0'), SealErrorKind::Damaged},
      {"an appended byte", one_full + "x", SealErrorKind::Damaged},
      {"empty", "", SealErrorKind::NotAnArchive},
  };
  for (const Case& c : cases) {
    auto opened = open_bytes(c.bytes);
    ASSERT_FALSE(opened) << c.label;
    EXPECT_EQ(opened.error().kind, c.kind) << c.label;
  }
  // The key id reader judges cut headers the same way.
  const std::pair<std::string, std::string> headers[] = {
      {two_chunks.substr(0, 3), "not a Tessaly Tack archive"},
      {two_chunks.substr(0, 4), "the archive is damaged"},
      {two_chunks.substr(0, 60), "the archive is damaged"},
      {std::string("TVA1\x07", 5), "archive version 7 is not supported"},
      {std::string("ZIP1\x01", 5), "not a Tessaly Tack archive"},
  };
  // The order of the checks shows here: five bytes with version 7 report the version although the
  // header is cut, and a wrong mark is reported before the version is considered.
  for (const auto& [bytes, text] : headers) {
    testing::put_file(dir_ / "header.tva", bytes);
    auto id = read_sealed_key_id(dir_ / "header.tva");
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(seal_error_text(id.error()), text);
  }
  expect_nothing_opened();
}

TEST_F(SealedArchive, FailuresLeaveNoFile) {
  // Another key: refused before any cryptography.
  testing::put_file(dir_ / "plain.zip", pattern(10));
  ASSERT_TRUE(seal_archive(dir_ / "plain.zip", pair_->public_key, sealed_));
  // A fresh random pair, so its id differs from the one in the sealed header.
  const ArchiveKeyPair other = new_archive_key_pair();
  auto opened = open_sealed_archive(sealed_, other.secret_key, dir_ / "out" / "opened.zip");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SealErrorKind::OtherKey);

  // A low-order recipient key writes nothing.
  ArchivePublicKey low_order{.id = archive_key_id(std::array<std::uint8_t, 32>{}), .public_key = {}};
  // The id is computed from the same key bytes, so the refusal is about the key itself. The target
  // lies in `out`, where the listing at the end would show it.
  auto sealed = seal_archive(dir_ / "plain.zip", low_order, dir_ / "out" / "low.tva");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(seal_error_text(sealed.error()), "unreadable key file: the public key is not a valid X25519 key");

  // A source that does not exist is the system's error.
  sealed = seal_archive(dir_ / "missing.zip", pair_->public_key, dir_ / "out" / "missing.tva");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(seal_error_text(sealed.error()), "No such file or directory (os error 2)");
  expect_nothing_opened();
}

} // namespace
} // namespace tessalytack::archive
