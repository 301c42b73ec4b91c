/*
 * Fetches one image and lets it through only when it arrived whole and is what the server says it
 * is. The callbacks of a fetch share one ImageFetch: the gate hands it a permit, the blocking pool
 * looks up the name and starts the transfer, and judge weighs the response. Paths that finish do
 * so in ImageFetch::answer. The kind functions need no fetch; judge compares what
 * content_type_essence reads in the header with what sniff_image_format finds in the bytes.
 */
#include "offline/offline_images.hpp"

#include "io/runtime.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"
#include "pictures/picture_decode.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace tessalytack::offline {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The length test comes first, so a word that would run past the end is a plain no and nothing
// beyond the bytes is read.
bool word_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view word) {
  return at + word.size() <= bytes.size() &&
         std::equal(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char w, std::uint8_t b) { return static_cast<std::uint8_t>(w) == b; });
}

bool is_avif_brand(std::span<const std::uint8_t> bytes, std::size_t at) {
  return word_at(bytes, at, "avif") || word_at(bytes, at, "avis");
}

bool is_avif(std::span<const std::uint8_t> bytes) {
  // The box opens with a four-byte size, "ftyp", the major brand and the minor version, 16 bytes
  // together; the fixed reads below rely on this length.
  if (bytes.size() < 16 || !word_at(bytes, 4, "ftyp"))
    return false;
  if (is_avif_brand(bytes, 8))
    return true;
  const std::uint64_t box = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                            (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  // Cut to the bytes at hand, so a huge declared size reads nothing past them, then raised to 16,
  // so a size of 0 leaves the loop empty. A box of 28 tests the slots at 16, 20 and 24; the same
  // box cut off after 22 bytes tests only 16.
  std::uint64_t end = std::max<std::uint64_t>(std::min<std::uint64_t>(box, bytes.size()), 16);
  end -= end % 4;
  // The minor version (bytes 12 to 15) is no brand.
  for (std::uint64_t at = 16; at + 4 <= end; at += 4)
    if (is_avif_brand(bytes, at))
      return true;
  return false;
}

OfflineImageAnswer nothing() { return {}; }

// The fetch of one image from its permit to its answer.
struct ImageFetch {
  // The runtime is only referred to, so it must outlive the callbacks; the address and limits are
  // copies, since the caller's own may be gone when those run.
  io::Runtime& runtime;
  url::Url address;
  net::FetchLimits limits;
  std::chrono::steady_clock::time_point deadline;
  OfflineImageDone done;
  std::optional<io::Limit::Permit> permit;

  void answer(OfflineImageAnswer answer) {
    // Freed first, so that a callback which starts the next fetch at the same gate does not find
    // this one's place still taken.
    permit.reset();
    done(std::move(answer));
  }
};

// The client hands its time-out to the transfer in whole milliseconds from the transfer's own
// start, so a time-out set by the deadline can fire a hair before it by this clock, and a fetch
// left with less than this before its deadline could not finish a transfer anyway.
constexpr auto kTimeoutGranularity = std::chrono::milliseconds(5);

bool past_deadline(const ImageFetch& fetch) {
  return std::chrono::steady_clock::now() + kTimeoutGranularity >= fetch.deadline;
}

void judge(ImageFetch& fetch, net::PageAnswer read) {
  if (!read) {
    // A time-out counts as late only near the deadline. With 60 s left and a limit of 10 s the
    // transfer stops at its own limit, and the answer is a plain "no image"; with 4 s left it
    // stops at the deadline and timed_out is set.
    const bool late = read.error() == net::FetchFailure::Timeout &&
                      std::chrono::steady_clock::now() + kTimeoutGranularity >= fetch.deadline;
    return fetch.answer({.image = std::nullopt, .timed_out = late});
  }
  net::PageResponse& response = *read;
  // A cut body can still begin with a sound signature, so the signature alone does not show that
  // the image is complete.
  const bool whole = !response.announced_too_long && !response.truncated && !response.broke_off;
  const auto declared = response.content_type ? content_type_essence(*response.content_type) : std::nullopt;
  // An empty declared kind must be refused before the comparison: two empty kinds are equal, so an
  // unknown type with unknown bytes would pass.
  if (response.status < 200 || response.status > 299 || !declared || !whole ||
      sniff_image_format(response.body) != declared)
    return fetch.answer(nothing());
  fetch.answer({.image = OfflineImage{std::move(response.body), *declared}, .timed_out = false});
}

} // namespace

std::string_view offline_image_extension(OfflineImageKind kind) {
  switch (kind) {
  case OfflineImageKind::Png:
    return "png";
  case OfflineImageKind::Jpeg:
    return "jpg";
  case OfflineImageKind::Gif:
    return "gif";
  case OfflineImageKind::Webp:
    return "webp";
  case OfflineImageKind::Avif:
    return "avif";
  }
  return "png";
}

// Searches the names offline_image_extension gives, so the two stay in step; "jpeg" finds none, as
// JPEG is written "jpg".
std::optional<OfflineImageKind> offline_image_kind_of(std::string_view extension) {
  for (const OfflineImageKind kind : {OfflineImageKind::Png, OfflineImageKind::Jpeg, OfflineImageKind::Gif,
                                      OfflineImageKind::Webp, OfflineImageKind::Avif})
    if (offline_image_extension(kind) == extension)
      return kind;
  return std::nullopt;
}

std::string_view offline_image_media_type(OfflineImageKind kind) {
  switch (kind) {
  case OfflineImageKind::Png:
    return "image/png";
  case OfflineImageKind::Jpeg:
    return "image/jpeg";
  case OfflineImageKind::Gif:
    return "image/gif";
  case OfflineImageKind::Webp:
    return "image/webp";
  case OfflineImageKind::Avif:
    return "image/avif";
  }
  return "image/png";
}

std::optional<OfflineImageKind> content_type_essence(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && is_space(essence.front()))
    essence.remove_prefix(1);
  while (!essence.empty() && is_space(essence.back()))
    essence.remove_suffix(1);
  std::string lower(essence);
  // Only A to Z change, by setting bit 0x20 ('A' 0x41 becomes 'a' 0x61), so the locale plays no
  // part.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; });
  static constexpr std::pair<std::string_view, OfflineImageKind> accepted[] = {
      {"image/png", OfflineImageKind::Png},   {"image/jpeg", OfflineImageKind::Jpeg},
      {"image/jpg", OfflineImageKind::Jpeg},  {"image/pjpeg", OfflineImageKind::Jpeg},
      {"image/gif", OfflineImageKind::Gif},   {"image/webp", OfflineImageKind::Webp},
      {"image/avif", OfflineImageKind::Avif},
  };
  for (const auto& [type, kind] : accepted)
    if (lower == type)
      return kind;
  return std::nullopt;
}

// Bytes the picture cache does not recognise are treated as Bmp, which leaves the switch without
// an answer and so reaches the AVIF test.
std::optional<OfflineImageKind> sniff_image_format(std::span<const std::uint8_t> bytes) {
  // The picture cache's own signatures for the four it shares; BMP and ICO are not kept here,
  // and an AVIF box size can look like an ICO header, so AVIF is tested after them.
  switch (pictures::sniff_raster_format(bytes).value_or(pictures::RasterFormat::Bmp)) {
  case pictures::RasterFormat::Png:
    return OfflineImageKind::Png;
  case pictures::RasterFormat::Jpeg:
    return OfflineImageKind::Jpeg;
  case pictures::RasterFormat::Gif:
    return OfflineImageKind::Gif;
  case pictures::RasterFormat::Webp:
    return bytes.size() >= 12 ? std::optional(OfflineImageKind::Webp) : std::nullopt;
  case pictures::RasterFormat::Bmp:
  case pictures::RasterFormat::Ico:
    break;
  }
  return is_avif(bytes) ? std::optional(OfflineImageKind::Avif) : std::nullopt;
}

std::optional<OfflineImageKind> sniff_image_format(std::string_view bytes) {
  return sniff_image_format(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void fetch_image_bytes(io::Runtime& runtime, const url::Url& address, const net::FetchLimits& limits, io::Limit& gate,
                       std::chrono::steady_clock::time_point deadline, OfflineImageDone done) {
  // Shared by the callbacks and freed with the last of them; if they are dropped unrun, the
  // caller's callback goes with them uncalled.
  auto fetch = std::make_shared<ImageFetch>(runtime, address, limits, deadline, std::move(done), std::nullopt);
  gate.acquire([fetch](io::Limit::Permit permit) {
    fetch->permit.emplace(std::move(permit));
    // The permit of a fetch cut by the deadline can come free a hair before it.
    if (past_deadline(*fetch))
      return fetch->answer({.image = std::nullopt, .timed_out = true});
    // The name look-up blocks, so it runs on the blocking pool.
    fetch->runtime.run_blocking([fetch] {
      if (!net::resolve_public_addresses(fetch->address, fetch->limits.address_filter))
        return fetch->answer(nothing());
      if (past_deadline(*fetch))
        return fetch->answer({.image = std::nullopt, .timed_out = true});
      const auto left = fetch->deadline - std::chrono::steady_clock::now();
      net::FetchLimits within = fetch->limits;
      // The shorter of the two wins: a limit of 30 s with 12 s left becomes 12 s.
      within.total_timeout = std::min<std::chrono::nanoseconds>(within.total_timeout, left);
      auto client = net::PageClient::build(within);
      if (!client)
        return fetch->answer(nothing());
      client->read_body(fetch->runtime.transfers(), fetch->address,
                        [fetch](net::PageAnswer read) { judge(*fetch, std::move(read)); });
    });
  });
}

} // namespace tessalytack::offline
