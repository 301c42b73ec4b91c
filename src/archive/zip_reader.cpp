/*
 * Opens a ZIP file, reads its directory once and then hands out the uncompressed bytes of its
 * entries piece by piece. Parsing starts at the end record, takes in the ZIP64 records before it
 * if there are any, and turns the central directory into a list of entries. An entry is opened by
 * its index in that list, which is when its local header is compared and its data located. The
 * entry reader borrows the archive's file descriptor, so the archive reader must outlive it, and
 * checksum and size are settled only once a read returns 0.
 */
#include "archive/zip_reader.hpp"

#include "archive/zip_format.hpp"
#include "base/try.hpp"
#include "db/utf8.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalytack::archive {

using namespace zip_format;

namespace {

// A central directory of more is refused rather than read into memory.
constexpr std::uint64_t kMaxDirectoryBytes = 128u << 20;
// The size of each entry reader's input buffer, and so the most that one read from the file brings
// in.
constexpr std::size_t kInputBytes = 64 * 1024;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymbolicLink = 0120000;

// Code page 437 above 0x7F, each as UTF-8.
constexpr std::array<std::string_view, 128> kCp437High = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ",      "Æ", "ô", "ö", "ò",
    "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º",      "¿", "⌐", "¬", "½",
    "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜",      "╛", "┐", "└", "┴",
    "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙",      "╘", "╒", "╓", "╫",
    "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ",      "Ω", "δ", "∞", "φ",
    "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};

} // namespace

std::string decode_cp437(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII bytes stand for themselves; the table starts at 0x80, so 0x81 takes index 1 and
    // becomes "ü".
    if (byte < 0x80)
      text.push_back(c);
    else
      text.append(kCp437High[byte - 0x80]);
  }
  return text;
}

// The mode is in the upper 16 bits of the attributes, and means something only if the high byte of
// made_by is 3, for Unix. A mode of 0120777 masked with 0170000 leaves 0120000, a link.
bool ZipEntryInfo::is_symbolic_link() const {
  return (made_by >> 8) == 3 && ((external_attributes >> 16) & kUnixTypeMask) == kUnixSymbolicLink;
}

ZipReader::ZipReader(int fd, std::filesystem::path path, std::uint64_t file_size)
    : fd_(fd), path_(std::move(path)), file_size_(file_size) {}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), file_size_(other.file_size_), directory_at_(other.directory_at_),
      entries_(std::move(other.entries_)) {
  // Ownership of the descriptor moves along; without this both destructors would close the same
  // number.
  other.fd_ = -1;
}

ZipReader::~ZipReader() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<ZipReader, ZipReader::OpenError> ZipReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(OpenError{.io = true, .io_error = IoError::at(path)});
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) {
    // The error is built before the close, which may change errno.
    OpenError error{.io = true, .io_error = IoError::at(path)};
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // From here on the reader owns the descriptor, so the failing return below closes it through the
  // destructor.
  ZipReader reader(fd, path, static_cast<std::uint64_t>(facts.st_size));
  if (auto read = reader.read_directory(); !read)
    return std::unexpected(OpenError{.reason = std::move(read).error()});
  return reader;
}

std::expected<void, std::string> ZipReader::read_at(std::uint64_t at, std::span<std::uint8_t> out) const {
  // Comparing with the bytes left avoids a sum that could wrap: in a file of 100 bytes, 20 bytes
  // at 90 fail because 20 is more than 10.
  if (at > file_size_ || out.size() > file_size_ - at)
    return std::unexpected(std::string("the archive is cut short"));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t count = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (count < 0 && errno == EINTR)
      continue;
    // The range was inside the file when it was opened, so a count of 0 means that the file has
    // shrunk since.
    if (count <= 0)
      return std::unexpected(count < 0 ? IoError::from_errno().describe() : std::string("the archive is cut short"));
    done += static_cast<std::size_t>(count);
  }
  return {};
}

std::expected<void, std::string> ZipReader::read_directory() {
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (file_size_ < kEndBytes)
    return fail("the file is not a ZIP archive");
  // The end record is the last thing in the file, followed only by its own comment.
  const std::uint64_t tail_bytes = std::min<std::uint64_t>(file_size_, kEndBytes + 0xFFFF);
  // The end record is 22 bytes and its comment at most 65535, so the last 65557 bytes are enough
  // to find it.
  std::vector<std::uint8_t> tail(tail_bytes);
  TRY(read_at(file_size_ - tail_bytes, tail));
  std::optional<std::size_t> end_in_tail;
  // Searches backwards from the last place where a whole record fits. The test comes before the
  // decrement, so offset 0 is tried too: a file of exactly 22 bytes starts with 1 and looks at 0.
  for (std::size_t at = tail_bytes - kEndBytes + 1; at-- > 0;) {
    // The comment length must lead exactly to the end of the file, which rules out most chance
    // matches of the signature inside a comment.
    if (read32(&tail[at]) == kEndSignature && at + kEndBytes + read16(&tail[at + 20]) == tail_bytes) {
      end_in_tail = at;
      break;
    }
  }
  if (!end_in_tail)
    return fail("the file is not a ZIP archive");
  const std::uint8_t* end = &tail[*end_in_tail];
  const std::uint64_t end_at = file_size_ - tail_bytes + *end_in_tail;
  if (read16(end + 4) != 0 || read16(end + 6) != 0 || read16(end + 8) != read16(end + 10))
    return fail("archives on more than one disk are not supported");
  std::uint64_t count = read16(end + 10);
  std::uint64_t directory_bytes = read32(end + 12);
  std::uint64_t directory_at = read32(end + 16);
  std::uint64_t records_at = end_at;

  // A ZIP64 locator stands directly before the end record. If its signature is there, the record
  // it points to replaces the count, size and offset taken above, whether or not those were at
  // their limits.
  if (end_at >= kZip64LocatorBytes) {
    std::array<std::uint8_t, kZip64LocatorBytes> locator{};
    TRY(read_at(end_at - kZip64LocatorBytes, locator));
    if (read32(locator.data()) == kZip64LocatorSignature) {
      const std::uint64_t record_at = read64(&locator[8]);
      if (read32(&locator[4]) != 0 || read32(&locator[16]) != 1)
        return fail("archives on more than one disk are not supported");
      // The record must fit whole before the locator. The first test keeps the subtraction in the
      // second from wrapping.
      if (record_at > end_at - kZip64LocatorBytes || end_at - kZip64LocatorBytes - record_at < kZip64EndBytes)
        return fail("the ZIP64 end record is out of place");
      std::array<std::uint8_t, kZip64EndBytes> record{};
      TRY(read_at(record_at, record));
      if (read32(record.data()) != kZip64EndSignature)
        return fail("the ZIP64 end record is missing");
      if (read32(&record[16]) != 0 || read32(&record[20]) != 0 || read64(&record[24]) != read64(&record[32]))
        return fail("archives on more than one disk are not supported");
      count = read64(&record[32]);
      directory_bytes = read64(&record[40]);
      directory_at = read64(&record[48]);
      // The directory now has to end where the ZIP64 record begins, not at the ordinary end
      // record.
      records_at = record_at;
    }
  }
  // No gap or overlap is allowed between the directory and the end records: a directory of 92
  // bytes at 1000 needs them to start at 1092. An archive with bytes put in front of it and
  // offsets left as they were is refused here.
  if (directory_at > records_at || directory_bytes != records_at - directory_at)
    return fail("the central directory is out of place");
  if (directory_bytes > kMaxDirectoryBytes)
    return fail("the central directory is too large");
  // An entry takes at least 46 bytes, so this bounds the count before memory is reserved for it;
  // at the largest directory allowed that is 2917776 entries.
  if (count > directory_bytes / kCentralHeaderBytes)
    return fail("the central directory lists more entries than it holds");
  directory_at_ = directory_at;

  std::vector<std::uint8_t> directory(directory_bytes);
  TRY(read_at(directory_at, directory));
  std::size_t at = 0;
  entries_.reserve(count);
  for (std::uint64_t index = 0; index < count; ++index) {
    // The cursor never passes the end of the directory, because the length check below covers the
    // whole header before the cursor moves; the subtraction therefore cannot wrap.
    if (directory.size() - at < kCentralHeaderBytes || read32(&directory[at]) != kCentralHeaderSignature)
      return fail("a central directory header is damaged");
    const std::uint8_t* header = &directory[at];
    ZipEntryInfo entry;
    entry.made_by = read16(header + 4);
    entry.flags = read16(header + 8);
    entry.method = read16(header + 10);
    entry.crc = read32(header + 16);
    entry.compressed_size = read32(header + 20);
    entry.size = read32(header + 24);
    const std::size_t name_bytes = read16(header + 28);
    const std::size_t extra_bytes = read16(header + 30);
    const std::size_t comment_bytes = read16(header + 32);
    entry.external_attributes = read32(header + 38);
    entry.header_at = read32(header + 42);
    if (read16(header + 34) != 0)
      return fail("archives on more than one disk are not supported");
    if (directory.size() - at - kCentralHeaderBytes < name_bytes + extra_bytes + comment_bytes)
      return fail("a central directory header is damaged");
    const auto* name = reinterpret_cast<const char*>(header + kCentralHeaderBytes);
    entry.raw_name.assign(name, name_bytes);
    // The ZIP64 extra holds, in this order, each field that reads as all ones.
    const std::uint8_t* extra = header + kCentralHeaderBytes + name_bytes;
    // An extra field is a tag and a length of two bytes each, then the data. One to three bytes
    // left at the end cannot hold another and are passed over.
    for (std::size_t e = 0; e + 4 <= extra_bytes;) {
      const std::uint16_t tag = read16(extra + e);
      const std::size_t length = read16(extra + e + 2);
      if (e + 4 + length > extra_bytes)
        return fail("an extra field is damaged");
      if (tag == kZip64ExtraTag) {
        std::size_t field = e + 4;
        // If size and header_at are all ones but compressed_size is not, the first eight bytes are
        // the size and the next eight the header offset. Without a ZIP64 extra a field of all ones
        // keeps its value of 4294967295.
        for (std::uint64_t* value : {&entry.size, &entry.compressed_size, &entry.header_at}) {
          if (*value != kMax32)
            continue;
          if (field + 8 > e + 4 + length)
            return fail("a ZIP64 extra field is damaged");
          *value = read64(extra + field);
          field += 8;
        }
      }
      e += 4 + length;
    }
    // Unflagged names that happen to be valid UTF-8 are taken as such, and only the others go
    // through code page 437. A name with the flag gets no such fallback.
    if ((entry.flags & kFlagUtf8) != 0 || db::is_valid_utf8(entry.raw_name)) {
      if (!db::is_valid_utf8(entry.raw_name))
        return fail("an entry name is not valid UTF-8");
      entry.name = entry.raw_name;
    } else {
      entry.name = decode_cp437(entry.raw_name);
    }
    if (entry.header_at >= directory_at)
      return fail(fmt::format("the local header of {} is out of place", entry.name));
    // Moves past the fixed part and all three variable parts, which were checked to lie inside the
    // directory.
    at += kCentralHeaderBytes + name_bytes + extra_bytes + comment_bytes;
    entries_.push_back(std::move(entry));
  }
  // The entries must use up the directory exactly, so a count that is too low is noticed as well.
  if (at != directory.size())
    return fail("the central directory holds more than its entries");
  return {};
}

std::expected<ZipEntryReader, std::string> ZipReader::open_entry(std::size_t index) const {
  if (index >= entries_.size())
    return std::unexpected(std::string("no such entry"));
  const ZipEntryInfo& entry = entries_[index];
  if ((entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0)
    return std::unexpected(fmt::format("{} is encrypted", entry.name));
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return std::unexpected(
        fmt::format("{} uses compression method {}, which is not supported", entry.name, entry.method));
  // Stored data is copied as it is, so its two sizes can only be equal.
  if (entry.method == kMethodStored && entry.compressed_size != entry.size)
    return std::unexpected(fmt::format("{} is stored with two sizes", entry.name));
  std::array<std::uint8_t, kLocalHeaderBytes> header{};
  TRY(read_at(entry.header_at, header));
  if (read32(header.data()) != kLocalHeaderSignature)
    return std::unexpected(fmt::format("the local header of {} is missing", entry.name));
  // The lengths come from the local header, since its extra field may differ from the one in the
  // directory.
  const std::size_t name_bytes = read16(&header[26]);
  const std::size_t extra_bytes = read16(&header[28]);
  std::string local_name(name_bytes, '\0');
  TRY(read_at(entry.header_at + kLocalHeaderBytes,
              std::span(reinterpret_cast<std::uint8_t*>(local_name.data()), local_name.size())));
  // The undecoded names are compared, so the choice of encoding plays no part.
  if (local_name != entry.raw_name || read16(&header[8]) != entry.method)
    return std::unexpected(fmt::format("the local header of {} does not match the central directory", entry.name));
  // With the header at 0, a name of 5 bytes and an extra field of 20, the data starts at 55.
  const std::uint64_t data_at = entry.header_at + kLocalHeaderBytes + name_bytes + extra_bytes;
  // The data must end before the central directory; the first test again protects the subtraction.
  if (data_at > directory_at_ || entry.compressed_size > directory_at_ - data_at)
    return std::unexpected(fmt::format("the data of {} runs past its place", entry.name));
  return ZipEntryReader(fd_, entry, data_at);
}

// zlib's internal state points back to its z_stream, which must therefore stay at one address.
// Held through a pointer, it does so even when the entry reader is moved. The ready flag keeps
// inflateEnd away from a stream that was never started.
struct ZipEntryReader::Inflater {
  z_stream stream{};
  bool ready = false;
  bool stream_ended = false;
  ~Inflater() {
    if (ready)
      inflateEnd(&stream);
  }
};

ZipEntryReader::ZipEntryReader(int fd, const ZipEntryInfo& entry, std::uint64_t data_at)
    : fd_(fd), method_(entry.method), expected_crc_(entry.crc), size_(entry.size), data_at_(data_at),
      compressed_left_(entry.compressed_size), input_(kInputBytes), inflater_(std::make_unique<Inflater>()) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Replaces the whole buffer, so it may be called only when everything in it has been used. It asks
// for no more than the entry's remaining compressed bytes and so never reads into the next entry.
// As pread takes its own offset, entry readers on one descriptor do not disturb each other.
std::expected<std::size_t, ZipReadError> ZipEntryReader::fill_input() {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left_, input_.size()));
  for (;;) {
    const ssize_t count = ::pread(fd_, input_.data(), want, static_cast<off_t>(data_at_));
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::unexpected(ZipReadError{ZipReadError::Kind::io, IoError::from_errno().describe()});
    if (count == 0 && want > 0)
      return std::unexpected(ZipReadError{ZipReadError::Kind::invalid_data, "the archive is cut short"});
    data_at_ += static_cast<std::uint64_t>(count);
    compressed_left_ -= static_cast<std::uint64_t>(count);
    input_at_ = 0;
    input_end_ = static_cast<std::size_t>(count);
    return input_end_;
  }
}

std::expected<std::size_t, ZipReadError> ZipEntryReader::check_end() {
  // Set before the checks, so they run once: a mismatch is reported by this call alone, and later
  // reads return 0.
  ended_ = true;
  if (produced_ != size_)
    return std::unexpected(ZipReadError{ZipReadError::Kind::invalid_data, "the entry is shorter than it declares"});
  if (crc_ != expected_crc_)
    return std::unexpected(ZipReadError{ZipReadError::Kind::invalid_data, "invalid checksum"});
  return 0;
}

std::expected<std::size_t, ZipReadError> ZipEntryReader::read(std::span<std::byte> out) {
  const auto invalid = [](std::string text) {
    return std::unexpected(ZipReadError{ZipReadError::Kind::invalid_data, std::move(text)});
  };
  // An empty buffer also gets 0, so 0 means the end of the entry only when there was room for
  // data.
  if (ended_ || out.empty())
    return 0;
  std::size_t produced = 0;
  if (method_ == kMethodStored) {
    // The end is checked in a call of its own: an entry of 10 bytes read into a large buffer
    // returns 10 first, and only the next call compares size and checksum and returns 0.
    if (input_at_ == input_end_) {
      if (compressed_left_ == 0)
        return check_end();
      TRY(fill_input());
    }
    produced = std::min(out.size(), input_end_ - input_at_);
    std::memcpy(out.data(), input_.data() + input_at_, produced);
    input_at_ += produced;
  } else {
    Inflater& inflater = *inflater_;
    if (inflater.stream_ended) {
      // The compressed size must end with the deflate stream; bytes after it, buffered or still in
      // the file, are refused.
      if (input_at_ != input_end_ || compressed_left_ != 0)
        return invalid("the entry holds data after its end");
      return check_end();
    }
    if (!inflater.ready) {
      // Negative window bits select raw deflate without the zlib header and trailer, which is how
      // ZIP stores it.
      if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK)
        return std::unexpected(ZipReadError{ZipReadError::Kind::io, "the decompressor could not start"});
      inflater.ready = true;
    }
    z_stream& stream = inflater.stream;
    // zlib counts in 32 bits here and in the checksum below, so one call hands out at most 1 GiB.
    const std::size_t room = std::min<std::size_t>(out.size(), 1u << 30);
    // Input can be consumed without giving output yet, and returning 0 then would look like the
    // end of the entry.
    while (produced == 0) {
      if (input_at_ == input_end_) {
        if (compressed_left_ == 0)
          return invalid("the compressed data is cut short");
        TRY(fill_input());
      }
      stream.next_in = input_.data() + input_at_;
      stream.avail_in = static_cast<uInt>(input_end_ - input_at_);
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(room);
      const int status = inflate(&stream, Z_NO_FLUSH);
      // What inflate left unread is at the end of the buffer, so the next call continues there.
      input_at_ = input_end_ - stream.avail_in;
      produced = room - stream.avail_out;
      if (status == Z_STREAM_END) {
        inflater.stream_ended = true;
        // The stream can end without output, as for an empty entry. The second call goes into the
        // branch for an ended stream, so the end is checked and the recursion is one level deep.
        if (produced == 0)
          return read(out);
        break;
      }
      if (status == Z_DATA_ERROR || status == Z_NEED_DICT)
        return invalid(fmt::format("the compressed data is damaged ({})", stream.msg ? stream.msg : "deflate"));
      // Z_BUF_ERROR only says that no progress was possible, so the loop goes round again.
      if (status != Z_OK && status != Z_BUF_ERROR)
        return std::unexpected(ZipReadError{ZipReadError::Kind::io, "the decompressor failed"});
    }
  }
  produced_ += produced;
  // Tested before the bytes are reported, so a caller is never given a count beyond the declared
  // size.
  if (produced_ > size_)
    return invalid("the entry holds more than it declares");
  // Continues from the checksum of the earlier pieces; the running value starts at 0.
  crc_ =
      static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(produced)));
  return produced;
}

} // namespace tessalytack::archive
