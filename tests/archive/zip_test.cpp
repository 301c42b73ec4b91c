// Our ZIP writer read back by Python's zipfile and Info-ZIP's unzip, its ZIP64 forms, and our
// strict reader on archives that others made.
#include "archive/archive_support.hpp"

#include "archive/output_file.hpp"
#include "archive/zip_reader.hpp"
#include "archive/zip_writer.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tessalytack::archive {
namespace {

namespace fs = std::filesystem;

// Reads 1000 bytes at a time, so a longer entry is joined from several reads; the 300000-byte
// photo.jpg needs at least 300. A read of zero bytes is the end. A failure is reported without
// stopping the test, and the caller gets what was read so far, which is nothing if the entry did
// not open.
std::string read_all(const ZipReader& zip, std::size_t index) {
  auto entry = zip.open_entry(index);
  EXPECT_TRUE(entry) << (entry ? "" : entry.error());
  if (!entry)
    return {};
  std::string bytes;
  std::vector<std::byte> piece(1000);
  for (;;) {
    auto got = entry->read(piece);
    EXPECT_TRUE(got) << (got ? "" : got.error().reason);
    if (!got || *got == 0)
      return bytes;
    bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

// The code goes to the shell between single quotes, so it must hold none itself; its Python
// strings use double quotes. The file arrives as sys.argv[1]. The output passes through a file
// next to the archive, which is removed after reading.
std::string python(const std::string& code, const fs::path& file) {
  const fs::path out = file.native() + ".out";
  const int status = testing::run_command(std::string(testing::kPython) + " -c '" + code + "' '" + file.string() +
                                          "' > '" + out.string() + "'");
  EXPECT_EQ(status, 0) << code;
  std::string text = testing::read_file(out);
  fs::remove(out);
  return text;
}

TEST(ZipWriter, OthersReadWhatItWrites) {
  testing::TempDir dir;
  const fs::path path = dir / "made.zip";
  const std::string big(300000, 'q');
  {
    auto out = OutputFile::create_new(path);
    ASSERT_TRUE(out);
    ZipWriter zip(*out);
    ASSERT_TRUE(zip.start_entry("notes.txt", {}));
    ASSERT_TRUE(zip.write("some words, some words, some words"));
    ASSERT_TRUE(zip.start_entry("photo.jpg", {.method = ZipMethod::stored}));
    ASSERT_TRUE(zip.write(big));
    // Nothing is written between this start and the next, so the entry is empty, yet it is still
    // listed below with method 8 and size 0.
    ASSERT_TRUE(zip.start_entry("run.sh", {.unix_mode = kExecutableFileMode}));
    ASSERT_TRUE(zip.start_entry("dir/é.html", {}));
    ASSERT_TRUE(zip.write("<p>é</p>"));
    // finish comes before flush, so that what it adds at the end of the archive is flushed too.
    // The file is closed with the block, before other programs open it.
    ASSERT_TRUE(zip.finish());
    ASSERT_TRUE(out->flush());
  }
  EXPECT_EQ(testing::run_command("unzip -tq '" + path.string() + "' > /dev/null"), 0);
  EXPECT_EQ(testing::run_command(std::string(testing::kPython) + " -m zipfile -t '" + path.string() + "' > /dev/null"),
            0);
  // Sizes count bytes: the notes are three times 10 plus two separators of 2, which is 34, and the
  // é takes two bytes in UTF-8, giving 9. The upper 16 bits of external_attr hold the Unix mode,
  // system 3 is Unix, and 1980-01-01 is the earliest date a ZIP entry can carry.
  EXPECT_EQ(
      python("import sys, zipfile\n"
             "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
             "    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system, i.date_time[:3],"
             " i.file_size)",
             path),
      "notes.txt 8 0o100644 3 (1980, 1, 1) 34\n"
      "photo.jpg 0 0o100644 3 (1980, 1, 1) 300000\n"
      "run.sh 8 0o100755 3 (1980, 1, 1) 0\n"
      "dir/é.html 8 0o100644 3 (1980, 1, 1) 9\n");

  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 4u);
  EXPECT_EQ(read_all(*zip, 1), big);
  EXPECT_EQ(read_all(*zip, 3), "<p>é</p>");
  EXPECT_EQ(zip->entries()[3].name, "dir/é.html");
}

// Writes into a sparse file: pieces of zeros become holes, so 4 GiB cost no disk.
class SparseSink final : public ByteSink {
public:
  explicit SparseSink(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
  // Skipped zeros at the end never reached the file, so it is set to the full length at_ before it
  // is closed.
  ~SparseSink() override {
    if (::ftruncate(fd_, static_cast<off_t>(at_)) != 0)
      ADD_FAILURE() << "ftruncate";
    ::close(fd_);
  }
  // A piece of zeros only moves at_ forward, and the gap later reads as zeros. Other pieces are
  // written at at_, and a short write counts as a failure that leaves at_ where it was.
  std::expected<void, IoError> write(std::span<const std::byte> bytes) override {
    static const std::vector<std::byte> kZeros(8u << 20);
    // The upper bound keeps memcmp inside kZeros, which has 8 MiB. Pieces under 4096 bytes are
    // written out even if they are all zeros.
    const bool zeros = bytes.size() >= 4096 && bytes.size() <= kZeros.size() &&
                       std::memcmp(bytes.data(), kZeros.data(), bytes.size()) == 0;
    if (!zeros &&
        ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at_)) != static_cast<ssize_t>(bytes.size()))
      return std::unexpected(IoError::from_errno());
    at_ += bytes.size();
    return {};
  }

private:
  int fd_;
  std::uint64_t at_ = 0;
};

TEST(ZipWriter, LargeEntriesAndFarOffsetsUseZip64) {
  testing::TempDir dir;
  const fs::path path = dir / "large.zip";
  // The size Python prints below, 4294967305, puts kZip64EntryBytes at 4294967295, the largest
  // value of a 32-bit size field.
  const std::uint64_t large = kZip64EntryBytes + 10;
  {
    SparseSink sink(path);
    ZipWriter zip(sink);
    // Stored, so the zeros reach the sink as zeros and can become holes. The entry is marked large
    // before any of its bytes are written.
    ASSERT_TRUE(zip.start_entry("zeros.bin", {.method = ZipMethod::stored, .large = true}));
    const std::vector<std::byte> piece(8u << 20);
    // 512 full pieces make 4294967296 bytes, and the last step writes the 9 that are left.
    for (std::uint64_t left = large; left > 0;) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      ASSERT_TRUE(zip.write(std::span(piece).first(step)));
      left -= step;
    }
    // This entry's local header lies past 4 GiB.
    ASSERT_TRUE(zip.start_entry("after.txt", {}));
    ASSERT_TRUE(zip.write("after the large one"));
    ASSERT_TRUE(zip.finish());
  }
  EXPECT_EQ(python("import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "print([(i.filename, i.file_size, i.header_offset > 0xFFFFFFFF) for i in z.infolist()])\n"
                   "print(z.read(\"after.txt\").decode())",
                   path),
            "[('zeros.bin', 4294967305, False), ('after.txt', 19, True)]\nafter the large one\n");
  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip) << zip.error().reason;
  EXPECT_EQ(zip->entries()[0].size, large);
  EXPECT_GT(zip->entries()[1].header_at, 0xFFFFFFFFu);
  EXPECT_EQ(read_all(*zip, 1), "after the large one");
}

TEST(ZipReader, ReadsOthersArchivesAndRefusesBrokenOnes) {
  testing::TempDir dir;
  const fs::path made = dir / "python.zip";
  testing::python_zip(
      made, {{.name = "a.txt", .data = "alpha alpha alpha"}, {.name = "b.png", .data = "beta", .deflate = false}});
  auto zip = ZipReader::open(made);
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_all(*zip, 0), "alpha alpha alpha");
  EXPECT_EQ(read_all(*zip, 1), "beta");

  const std::string sound = testing::read_file(made);
  // The end record must close the file exactly, so one byte less or some text after it both fail.
  // Without its first 40 bytes the archive still has its end record, but the directory no longer
  // lies at the offset noted there.
  const std::pair<std::string, std::string> broken[] = {
      {"", "the file is not a ZIP archive"},
      {"not a zip file at all, just some words", "the file is not a ZIP archive"},
      {sound.substr(0, sound.size() - 1), "the file is not a ZIP archive"},
      {sound + "trailing", "the file is not a ZIP archive"},
      {sound.substr(40), "the central directory is out of place"},
  };
  for (const auto& [bytes, reason] : broken) {
    testing::put_file(dir / "broken.zip", bytes);
    auto opened = ZipReader::open(dir / "broken.zip");
    ASSERT_FALSE(opened) << reason;
    EXPECT_EQ(opened.error().reason, reason);
  }
  auto missing = ZipReader::open(dir / "missing.zip");
  ASSERT_FALSE(missing);
  // A file that cannot be opened sets io, which tells it apart from a file with the wrong content.
  EXPECT_TRUE(missing.error().io);
}

} // namespace
} // namespace tessalytack::archive
