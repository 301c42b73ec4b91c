/*
 * Writes a ZIP archive front to back into a sink and never returns to bytes already written. An
 * entry comes either in pieces, through start_entry, write and end_entry, with checksum and sizes
 * in a descriptor after the data, or whole through add_entry, which knows both before the header
 * goes out. Both ways add to one list, from which finish writes the central directory and the end
 * records. Starting another entry or finishing closes the open one, and the running output offset
 * gives the positions that the directory refers to.
 */
#include "archive/zip_writer.hpp"

#include "archive/zip_format.hpp"
#include "base/try.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tessalytack::archive {

using namespace zip_format;

// One compressor serves the streamed entries in turn, since only one can be open. zlib's state
// points back to the z_stream, so it must not move; ready says whether there is anything to
// release.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(64 * 1024);

  ~Deflater() {
    if (ready)
      deflateEnd(&stream);
  }
};

namespace {

constexpr int kDeflateLevel = 6;

// The cast matters where char is signed: 0xC3 would be negative there and pass as less than 0x80.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII names read the same with or without the UTF-8 flag, so it is set only on request or for
// other names. Local and central headers both use this function and so carry the same flags.
std::uint16_t general_flags(std::string_view name, const ZipEntryOptions& options, bool described) {
  const bool utf8 = options.flag_utf8 || !is_ascii(name);
  return static_cast<std::uint16_t>((described ? kFlagDataDescriptor : 0) | (utf8 ? kFlagUtf8 : 0));
}

std::uint16_t version_needed(const ZipEntryOptions& options) { return options.large ? kVersionZip64 : kVersionDeflate; }

std::uint16_t method_code(const ZipEntryOptions& options) {
  return options.method == ZipMethod::stored ? kMethodStored : kMethodDeflated;
}

ZipError from_io(const IoError& error) { return ZipError{error.describe()}; }

// The defaults suit a streamed entry, whose checksum and sizes are still unknown when its header
// is written.
struct LocalSizes {
  bool described = true;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
};

// A local header up to and including the name; `extra_length` bytes of extra field follow it.
LittleEndian local_header(std::string_view name, const ZipEntryOptions& options, const LocalSizes& sizes,
                          std::uint16_t extra_length) {
  // The builder is returned unwritten, so that callers can append the extra field or the data and
  // send it all in one put.
  LittleEndian header;
  header.u32(kLocalHeaderSignature);
  header.u16(version_needed(options));
  header.u16(general_flags(name, options, sizes.described));
  header.u16(method_code(options));
  header.u16(kDosTime);
  header.u16(kDosDate);
  header.u32(sizes.crc);
  header.u32(sizes.compressed);
  header.u32(sizes.size);
  // The cast loses nothing, as both callers refuse names of more than 65535 bytes.
  header.u16(static_cast<std::uint16_t>(name.size()));
  header.u16(extra_length);
  header.text(name);
  return header;
}

// The CRC-32 of `crc`'s bytes followed by `bytes`; zlib counts in 32 bits, so 1 GiB at a time.
std::uint32_t crc_of(std::uint32_t crc, std::span<const std::byte> bytes) {
  for (std::span<const std::byte> left = bytes; !left.empty();) {
    const std::size_t piece = std::min<std::size_t>(left.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(left.data()), static_cast<uInt>(piece)));
    left = left.subspan(piece);
  }
  return crc;
}

} // namespace

ZipWriter::ZipWriter(ByteSink& sink) : sink_(sink), deflater_(std::make_unique<Deflater>()) {}

ZipWriter::~ZipWriter() = default;

// All output passes through here, and the offset advances only after a successful write. A write
// that went round it would make later header positions wrong.
std::expected<void, IoError> ZipWriter::put(std::span<const std::uint8_t> bytes) {
  TRY(sink_.write(std::as_bytes(bytes)));
  offset_ += bytes.size();
  return {};
}

std::expected<void, ZipError> ZipWriter::start_entry(std::string_view name, const ZipEntryOptions& options) {
  if (finished_)
    return std::unexpected(ZipError{"the archive is already finished"});
  // This writes the previous entry's descriptor and moves the offset, so it must come before
  // header_at is taken.
  TRY(end_entry());
  if (name.empty() || name.size() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ZipError{"an entry name must have 1 to 65535 bytes"});

  Entry entry{.name = std::string(name), .options = options, .header_at = offset_};
  // Checksum and sizes follow the data in its descriptor.
  const std::uint32_t unknown_size = options.large ? kMax32 : 0;
  // In the large form both 32-bit sizes are all ones and refer to a ZIP64 extra of 20 bytes: tag
  // and length of two bytes each, then two 64-bit sizes. Those are 0 until the descriptor gives
  // the real ones.
  LittleEndian header = local_header(
      name, options, {.described = true, .compressed = unknown_size, .size = unknown_size}, options.large ? 20 : 0);
  if (options.large) {
    header.u16(kZip64ExtraTag);
    header.u16(16);
    header.u64(0);
    header.u64(0);
  }
  if (auto written = put(header.bytes()); !written)
    return std::unexpected(from_io(written.error()));

  if (options.method == ZipMethod::deflated) {
    Deflater& deflater = *deflater_;
    if (deflater.ready) {
      // Keeps the allocated memory but drops the history, so each entry can be decompressed
      // without the ones before it.
      deflateReset(&deflater.stream);
    } else {
      if (deflateInit2(&deflater.stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(ZipError{"the compressor could not start"});
      deflater.ready = true;
    }
  }
  // The entry is listed only once its header is written and its compressor is ready, so a failure
  // above leaves it out of the directory.
  entries_.push_back(std::move(entry));
  open_ = true;
  return {};
}

std::expected<void, IoError> ZipWriter::deflate_into_sink(std::span<const std::byte> bytes, bool finish) {
  z_stream& stream = deflater_->stream;
  Entry& entry = entries_.back();
  std::span<const std::byte> left = bytes;
  for (;;) {
    // zlib counts in 32 bits: feed it at most 1 GiB at a time.
    const std::size_t piece = std::min<std::size_t>(left.size(), 1u << 30);
    // zlib's input pointer is not const by default, hence the cast; deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(left.data()));
    stream.avail_in = static_cast<uInt>(piece);
    // Only the last piece may end the stream: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input
    // still makes one pass, which end_entry relies on to finish the stream.
    const bool last_piece = piece == left.size();
    const int flush = finish && last_piece ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = deflater_->out.data();
      stream.avail_out = static_cast<uInt>(deflater_->out.size());
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR)
        return std::unexpected(IoError::from_errno(EIO));
      const std::size_t produced = deflater_->out.size() - stream.avail_out;
      TRY(put(std::span(deflater_->out).first(produced)));
      entry.compressed += produced;
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    left = left.subspan(piece);
    if (last_piece)
      return {};
  }
}

std::expected<void, IoError> ZipWriter::write(std::span<const std::byte> bytes) {
  if (!open_)
    return std::unexpected(IoError::from_errno(EINVAL));
  Entry& entry = entries_.back();
  // Counted before the limit is tested, so after EFBIG the entry stays too large and end_entry
  // refuses it as well. None of the refused bytes reach the sink.
  entry.size += bytes.size();
  if (!entry.options.large && entry.size >= kZip64EntryBytes)
    return std::unexpected(IoError::from_errno(EFBIG));
  // The checksum is over the uncompressed bytes, whichever method is used.
  entry.crc = crc_of(entry.crc, bytes);
  if (entry.options.method == ZipMethod::stored) {
    TRY(put({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    entry.compressed += bytes.size();
    return {};
  }
  // The compressor may hold bytes back, so the compressed size is final only after end_entry.
  return deflate_into_sink(bytes, false);
}

namespace {

// Raw DEFLATE of all of `bytes` in one go; they are below 4 GiB.
std::expected<std::vector<std::uint8_t>, ZipError> deflate_whole(std::span<const std::byte> bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(ZipError{"the compressor could not start"});
  // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
  // stream; the unused part is cut off afterwards.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END)
    return std::unexpected(ZipError{"the compressor failed"});
  return out;
}

} // namespace

std::expected<void, ZipError> ZipWriter::add_entry(std::string_view name, std::span<const std::byte> bytes,
                                                   const ZipEntryOptions& options) {
  if (finished_)
    return std::unexpected(ZipError{"the archive is already finished"});
  TRY(end_entry());
  if (name.empty() || name.size() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ZipError{"an entry name must have 1 to 65535 bytes"});
  // The sizes go straight into 32-bit header fields here, so the large form has no place in this
  // path.
  if (options.large || bytes.size() >= kZip64EntryBytes)
    return std::unexpected(ZipError{"a whole entry must stay below 4 GiB"});
  std::vector<std::uint8_t> data;
  if (options.method == ZipMethod::deflated)
    data = TRY(deflate_whole(bytes));
  else
    data.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
  // Data that does not compress grows a little when deflated, so the result is tested as well as
  // the input.
  if (data.size() >= kZip64EntryBytes)
    return std::unexpected(ZipError{"a whole entry must stay below 4 GiB"});

  // Not described, so the flags announce no descriptor and none is written after the data.
  Entry entry{.name = std::string(name),
              .options = options,
              .crc = crc_of(0, bytes),
              .compressed = data.size(),
              .size = bytes.size(),
              .header_at = offset_,
              .described = false};
  LittleEndian header = local_header(name, options,
                                     {.described = false,
                                      .crc = entry.crc,
                                      .compressed = static_cast<std::uint32_t>(entry.compressed),
                                      .size = static_cast<std::uint32_t>(entry.size)},
                                     0);
  // Header and data go out in one put, which means that the compressed bytes are in memory twice
  // for a moment.
  header.append(data);
  if (auto written = put(header.bytes()); !written)
    return std::unexpected(from_io(written.error()));
  entries_.push_back(std::move(entry));
  return {};
}

std::expected<void, ZipError> ZipWriter::end_entry() {
  // Does nothing without an open entry, so the other methods can call it unconditionally.
  if (!open_)
    return {};
  open_ = false;
  Entry& entry = entries_.back();
  if (entry.options.method == ZipMethod::deflated) {
    // Sends out what the compressor still holds. Even an entry with no data needs this, as an
    // empty deflate stream is two bytes long.
    if (auto flushed = deflate_into_sink({}, true); !flushed)
      return std::unexpected(from_io(flushed.error()));
  }
  // Only now is the compressed size known, and it can pass the limit when the plain size does not.
  if (!entry.options.large && (entry.size >= kZip64EntryBytes || entry.compressed >= kZip64EntryBytes))
    return std::unexpected(ZipError{"an entry of 4 GiB or more needs the large-file form"});
  LittleEndian descriptor;
  descriptor.u32(kDataDescriptorSignature);
  descriptor.u32(entry.crc);
  // The width must match the local header: with the ZIP64 extra the descriptor is 24 bytes,
  // otherwise 16.
  if (entry.options.large) {
    descriptor.u64(entry.compressed);
    descriptor.u64(entry.size);
  } else {
    descriptor.u32(static_cast<std::uint32_t>(entry.compressed));
    descriptor.u32(static_cast<std::uint32_t>(entry.size));
  }
  if (auto written = put(descriptor.bytes()); !written)
    return std::unexpected(from_io(written.error()));
  return {};
}

std::expected<void, ZipError> ZipWriter::finish() {
  if (finished_)
    return std::unexpected(ZipError{"the archive is already finished"});
  TRY(end_entry());
  // Set before the directory is written, so if that fails part-way a second attempt cannot append
  // another directory.
  finished_ = true;
  const std::uint64_t directory_at = offset_;
  for (const Entry& entry : entries_) {
    // An offset of exactly 0xFFFFFFFF counts as far too, because that value is the ZIP64 marker.
    const bool far = entry.header_at >= kMax32;
    LittleEndian extra;
    if (entry.options.large || far) {
      extra.u16(kZip64ExtraTag);
      // The length leaves out tag and length themselves: 16 for the sizes, 8 for a far offset, 24
      // for both.
      extra.u16(static_cast<std::uint16_t>((entry.options.large ? 16 : 0) + (far ? 8 : 0)));
      if (entry.options.large) {
        // The order is fixed as size, compressed size, offset; the reader assigns the values by
        // position.
        extra.u64(entry.size);
        extra.u64(entry.compressed);
      }
      if (far)
        extra.u64(entry.header_at);
    }
    LittleEndian header;
    header.u32(kCentralHeaderSignature);
    header.u16(static_cast<std::uint16_t>(kMadeByUnix | version_needed(entry.options)));
    header.u16(version_needed(entry.options));
    header.u16(general_flags(entry.name, entry.options, entry.described));
    header.u16(method_code(entry.options));
    header.u16(kDosTime);
    header.u16(kDosDate);
    header.u32(entry.crc);
    header.u32(entry.options.large ? kMax32 : static_cast<std::uint32_t>(entry.compressed));
    header.u32(entry.options.large ? kMax32 : static_cast<std::uint32_t>(entry.size));
    header.u16(static_cast<std::uint16_t>(entry.name.size()));
    header.u16(static_cast<std::uint16_t>(extra.bytes().size()));
    header.u16(0); // comment
    header.u16(0); // disk
    header.u16(0); // internal attributes
    // The mode goes in the upper half, where is_symbolic_link in the reader looks for it: 0100644
    // becomes 0x81A40000.
    header.u32(entry.options.unix_mode << 16);
    header.u32(far ? kMax32 : static_cast<std::uint32_t>(entry.header_at));
    header.text(entry.name);
    header.append(extra.bytes());
    if (auto written = put(header.bytes()); !written)
      return std::unexpected(from_io(written.error()));
  }
  const std::uint64_t directory_bytes = offset_ - directory_at;
  const std::uint64_t count = entries_.size();
  // The limits themselves need ZIP64, since all ones in an ordinary field is the marker: 65534
  // entries still fit, 65535 do not.
  const bool zip64 = count >= 0xFFFF || directory_at >= kMax32 || directory_bytes >= kMax32;
  LittleEndian end;
  if (zip64) {
    const std::uint64_t record_at = offset_;
    end.u32(kZip64EndSignature);
    // The record's size without its signature and this field: 56 less 4 and 8.
    end.u64(44);
    end.u16(static_cast<std::uint16_t>(kMadeByUnix | kVersionZip64));
    end.u16(kVersionZip64);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(directory_bytes);
    end.u64(directory_at);
    // The locator must stand directly before the ordinary end record, where readers look for it,
    // and gives the position of the record above.
    end.u32(kZip64LocatorSignature);
    end.u32(0);
    end.u64(record_at);
    end.u32(1);
  }
  end.u32(kEndSignature);
  end.u16(0);
  end.u16(0);
  // Values too large for these fields are written as all ones, and the real ones are in the ZIP64
  // record.
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_bytes, kMax32)));
  end.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_at, kMax32)));
  end.u16(0); // comment
  if (auto written = put(end.bytes()); !written)
    return std::unexpected(from_io(written.error()));
  return {};
}

} // namespace tessalytack::archive
