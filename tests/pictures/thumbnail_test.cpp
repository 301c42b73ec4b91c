/*
 * Feeds pictures made in memory, and two bitmap fixtures, to the thumbnail maker and the decoder,
 * and checks the format, size, pixels and orientation that come out, or that nothing does. Most
 * tests walk a table of named cases. Raster thumbnails are decoded again and sampled at a few
 * points with a tolerance, because JPEG output does not keep exact colours. Many broken inputs are
 * whole files that were cut or had one header field overwritten, so that a single thing is wrong
 * with them. Two tests also measure address space, one in a forked child and one in the test
 * process.
 */
#include "pictures/thumbnail.hpp"

#include "pictures/picture_decode.hpp"
#include "pictures/picture_samples.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace tessalytack::testing {
namespace {

using pictures::PictureFormat;
using pictures::PictureKind;

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Raster raster;
};

// A failed decode is recorded and gives an empty raster, so the caller goes on. A later
// expect_near then stops at its bounds checks, since no x is less than a width of 0, and never
// indexes the missing pixels.
Raster decode_thumbnail(const pictures::Thumbnail& thumbnail) {
  auto decoded = pictures::decode_picture(thumbnail.bytes);
  EXPECT_TRUE(decoded) << "the stored thumbnail does not decode";
  return decoded ? decoded->raster : Raster{};
}

// Within a JPEG's loss of the colour it should be.
void expect_near(const Raster& r, std::uint32_t x, std::uint32_t y, std::uint8_t red, std::uint8_t green,
                 std::uint8_t blue) {
  ASSERT_LT(x, r.width);
  ASSERT_LT(y, r.height);
  // Pixels lie row by row without padding. In a picture 640 wide with 3 channels, the pixel at
  // 20,400 starts at (400 * 640 + 20) * 3 = 768060. Widening y first keeps the product from
  // wrapping at 32 bits. A fourth channel is not compared.
  const std::uint8_t* p = &r.pixels[(std::size_t{y} * r.width + x) * r.channels];
  EXPECT_NEAR(p[0], red, 12) << "at " << x << "," << y;
  EXPECT_NEAR(p[1], green, 12) << "at " << x << "," << y;
  EXPECT_NEAR(p[2], blue, 12) << "at " << x << "," << y;
}

// Two colours are enough to show a turn, a flip or a crop from the wrong end. With an odd height
// the middle row is blue, because height / 2 rounds down.
Raster halves(std::uint32_t width, std::uint32_t height) {
  // Top half red, bottom half blue.
  return raster_of(width, height, 3, [&](std::uint32_t, std::uint32_t y, std::uint8_t* p) {
    const bool top = y < height / 2;
    p[0] = top ? 230 : 0;
    p[1] = 0;
    p[2] = top ? 0 : 230;
  });
}

// The odd pixel sits at 7,5, so the picture must be at least 8 × 6 to hold it. An alpha of 255
// gives a fully opaque picture that still has four channels, which tells a check of the values
// from a check of the channel count.
Raster one_translucent(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  return raster_of(width, height, 4, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    p[0] = 40;
    p[1] = 160;
    p[2] = 90;
    p[3] = x == 7 && y == 5 ? alpha : 255;
  });
}

// `make` builds the input only when its case runs, so the large rasters do not all exist at once.
// `width` and `height` are those expected of the thumbnail, not of the source.
struct RasterCase {
  const char* name;
  std::function<Bytes()> make;
  PictureKind kind;
  PictureFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// An 8-bit run-length bitmap of one colour, row after row, with its end mark; `rows` of the
// `height` rows are written, so fewer rows and no end mark make a cut file.
Bytes run_length_bmp(std::uint32_t width, std::uint32_t height, std::uint32_t rows, bool end_mark) {
  Bytes codes;
  for (std::uint32_t y = 0; y < rows; ++y) {
    // A run's length is one byte, so a row 300 wide becomes a run of 255 and a run of 45, each
    // followed by palette index 1.
    for (std::uint32_t left = width; left > 0;) {
      const std::uint32_t run = std::min<std::uint32_t>(left, 255);
      codes.push_back(static_cast<std::uint8_t>(run));
      codes.push_back(1);
      left -= run;
    }
    // A zero count is an escape in this coding: 0, 0 closes the row, and 0, 1 below closes the
    // bitmap.
    codes.insert(codes.end(), {0, 0});
  }
  if (end_mark)
    codes.insert(codes.end(), {0, 1});
  // Two entries of four bytes in the order blue, green, red, reserved: index 0 is black and index
  // 1, the one the runs use, is a red of 200.
  const Bytes palette = {0, 0, 0, 0, 0, 0, 200, 0};
  Bytes out = {'B', 'M'};
  // Bitmap fields are little-endian, so the lowest byte goes out first whatever the machine's own
  // order.
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // The file header takes 14 bytes, the info header 40 and the palette 8, so the codes start at
  // offset 62. The fields must go out in exactly this order, because the tests below overwrite
  // some of them by fixed offset.
  put32(static_cast<std::uint32_t>(14 + 40 + palette.size() + codes.size()));
  put32(0);
  put32(static_cast<std::uint32_t>(14 + 40 + palette.size()));
  put32(40);
  put32(width);
  put32(height);
  // One plane, then 8 bits per pixel, the depth that run-length coding of this kind requires.
  put16(1);
  put16(8);
  put32(1); // BI_RLE8
  put32(static_cast<std::uint32_t>(codes.size()));
  put32(2835);
  put32(2835);
  // The number of colours has to match the two palette entries; left at 0, it would mean a full
  // table of 256.
  put32(2);
  put32(0);
  out.insert(out.end(), palette.begin(), palette.end());
  out.insert(out.end(), codes.begin(), codes.end());
  return out;
}

// Writes in place, low byte first as bitmap headers have it. The vector must already reach at
// least `at` + 4 bytes, since indexing neither grows nor checks it.
void set32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The address space the process has ever held, from the kernel's count.
std::uint64_t peak_address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // VmPeak is a high-water mark: a block that was reserved and released again still counts. The
  // kernel states it in kB and the result is in bytes; it is 0 when there is no such line.
  while (std::getline(status, line))
    if (line.starts_with("VmPeak:"))
      return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// The PNG with one more chunk right after its header.
Bytes with_chunk(const Bytes& png, std::string_view type, const Bytes& data) {
  // A PNG chunk is length, type, data and checksum, with its numbers big-endian. The length counts
  // the data alone.
  Bytes chunk;
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The checksum covers the type and the data but not the length, hence the 4 bytes skipped. It
  // must be right, or a decoder may drop the chunk and the orientation with it.
  const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
  // 8 bytes of signature and 25 of header chunk (4 length, 4 type, 13 data, 4 checksum) make 33.
  // The header has to stay the first chunk, so the new one cannot go any earlier.
  Bytes out(png.begin(), png.begin() + 33); // the signature and the header chunk
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// A big-endian TIFF block whose one directory, at offset 8, has one entry: tag 0x0112, type 3 (16
// bits), count 1. The value is left-aligned in its four-byte field, so the orientation is the
// second byte there. The last four zeros say that no other directory follows.
Bytes tiff_orientation(std::uint8_t orientation) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0};
}

TEST(Thumbnail, RasterSizesAndFormats) {
  // Icons fit 96 × 96; previews are at most 640 wide and twice as high as wide; smaller pictures
  // keep their size. So 1000 × 3000 is cropped to 1000 × 2000 and scaled to 640 × 1280, and 1600 ×
  // 1200 turned upright is 1200 × 1600, whose height becomes 1600 * 640 / 1200 = 853. Raster icons
  // come out as PNG, previews as JPEG unless some pixel is not opaque.
  const RasterCase cases[] = {
      {"a wide PNG icon fits 96 across", [] { return png_of(solid(200, 100, 3, 1, 2, 3)); }, PictureKind::Icon,
       PictureFormat::Png, 96, 48},
      {"a small icon keeps its size", [] { return png_of(solid(64, 64, 4, 1, 2, 3, 128)); }, PictureKind::Icon,
       PictureFormat::Png, 64, 64},
      {"a tall photo is cropped to twice its width, then scaled", [] { return jpeg_of(solid(1000, 3000, 3, 9, 9, 9)); },
       PictureKind::Preview, PictureFormat::Jpeg, 640, 1280},
      {"a large photo decoded at a fraction keeps the exact size", [] { return jpeg_of(halves(4000, 3000)); },
       PictureKind::Preview, PictureFormat::Jpeg, 640, 480},
      {"a photo turned by 90 degrees is stored upright", [] { return jpeg_of(halves(1600, 1200), 6); },
       PictureKind::Preview, PictureFormat::Jpeg, 640, 853},
      {"an opaque RGBA picture becomes JPEG", [] { return png_of(one_translucent(300, 200, 255)); },
       PictureKind::Preview, PictureFormat::Jpeg, 300, 200},
      {"one pixel of alpha 254 keeps PNG", [] { return png_of(one_translucent(300, 200, 254)); }, PictureKind::Preview,
       PictureFormat::Png, 300, 200},
      {"a GIF animation gives its first frame",
       [] {
         // Either frame would give this size and format; PixelsFollowTheSource checks by colour
         // that the first one was used.
         return gif_of({solid(20, 10, 3, 250, 0, 0), solid(20, 10, 3, 0, 0, 250)});
       },
       PictureKind::Preview, PictureFormat::Jpeg, 20, 10},
      {"a WebP animation gives its first frame",
       [] {
         return webp_animation_of({solid(20, 10, 3, 250, 0, 0), solid(20, 10, 3, 0, 0, 250)});
       },
       PictureKind::Preview, PictureFormat::Jpeg, 20, 10},
      {"a WebP with alpha", [] { return webp_of(one_translucent(100, 50, 0)); }, PictureKind::Preview,
       PictureFormat::Png, 100, 50},
      {"an opaque WebP", [] { return webp_of(solid(100, 50, 3, 5, 6, 7)); }, PictureKind::Preview, PictureFormat::Jpeg,
       100, 50},
      {"a large WebP decoded at a fraction keeps the exact size", [] { return webp_of(halves(4000, 3000)); },
       PictureKind::Preview, PictureFormat::Jpeg, 640, 480},
      {"a tall WebP is cropped to twice its width, then scaled", [] { return webp_of(solid(1000, 3000, 3, 9, 9, 9)); },
       PictureKind::Preview, PictureFormat::Jpeg, 640, 1280},
      {"a large translucent WebP icon fits 96 across", [] { return webp_of(one_translucent(1000, 500, 0)); },
       PictureKind::Icon, PictureFormat::Png, 96, 48},
      {"a 24-bit BMP icon", [] { return bmp_of(solid(40, 20, 3, 0, 200, 0)); }, PictureKind::Icon, PictureFormat::Png,
       40, 20},
      {"an ICO shows its deepest entry, then its largest",
       [] {
         // The largest entry is the shallowest, so size alone would pick the wrong one: 48 × 48 at
         // 8 bits loses to the two at 32, and of those 32 × 32 beats 16 × 16. The sizes all
         // differ, so the result's size tells which entry was taken.
         return ico_of({{png_of(solid(48, 48, 3, 1, 1, 1)), 48, 48, 8},
                        {png_of(solid(16, 16, 4, 1, 1, 1, 200)), 16, 16, 32},
                        {png_of(solid(32, 32, 4, 1, 1, 1, 200)), 32, 32, 32}});
       },
       PictureKind::Icon, PictureFormat::Png, 32, 32},
      {"an ICO entry stored as a bitmap",
       [] {
         return ico_of(
             {{png_of(solid(48, 48, 3, 1, 1, 1)), 48, 48, 8}, {bmp_of(solid(24, 24, 4, 200, 0, 0, 255)), 24, 24, 32}});
       },
       PictureKind::Icon, PictureFormat::Png, 24, 24},
  };
  for (const RasterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thumbnail = pictures::make_thumbnail(c.make(), c.kind);
    // The lines below read through the optional, so an empty one ends the whole test, and the
    // cases after it do not run.
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->format, c.format);
    const Raster r = decode_thumbnail(*thumbnail);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
}

TEST(Thumbnail, PixelsFollowTheSource) {
  // Turned upright: the stored top (red) is on the right, the stored bottom (blue) on the left.
  const auto turned = pictures::make_thumbnail(jpeg_of(halves(1600, 1200), 6), PictureKind::Preview);
  ASSERT_TRUE(turned);
  const Raster upright = decode_thumbnail(*turned);
  // The upright picture is 640 wide with the colours meeting at x = 320. Both samples lie 20
  // pixels from an outer edge, far from where scaling and JPEG blend the two.
  expect_near(upright, 20, 400, 0, 0, 230);
  expect_near(upright, 620, 400, 230, 0, 0);

  // The top of a tall picture is what a preview keeps.
  const auto tall = pictures::make_thumbnail(jpeg_of(halves(100, 1000)), PictureKind::Preview);
  ASSERT_TRUE(tall);
  const Raster top = decode_thumbnail(*tall);
  // 100 × 1000 is cropped to 100 × 200, all of it above the source's colour change at row 500, so
  // even the last row must be red. A crop from the middle or the bottom would show blue.
  EXPECT_EQ(top.height, 200u);
  expect_near(top, 50, 199, 230, 0, 0);

  // A WebP decoded at a fraction: the rows and columns still in their places.
  const auto scaled = pictures::make_thumbnail(webp_of(halves(100, 1000)), PictureKind::Preview);
  ASSERT_TRUE(scaled);
  const Raster webp_top = decode_thumbnail(*scaled);
  EXPECT_EQ(webp_top.height, 200u);
  expect_near(webp_top, 50, 199, 230, 0, 0);
  // Asks for the smallest fraction whatever the picture's size. The 1 counts eighths: 1600 × 1200
  // comes out as 200 × 150, while full_width still gives the source's 1600.
  const auto eighth = [](std::uint32_t, std::uint32_t, pictures::Orientation) { return std::uint32_t{1}; };
  const auto decoded = pictures::decode_picture(webp_of(halves(1600, 1200)), {eighth});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->raster.width, 200u);
  EXPECT_EQ(decoded->raster.height, 150u);
  EXPECT_EQ(decoded->full_width, 1600u);
  // The colours meet at row 75 of 150, so rows 10 and 140 lie well inside each half; swapped or
  // shifted rows would show here.
  expect_near(decoded->raster, 100, 10, 230, 0, 0);
  expect_near(decoded->raster, 100, 140, 0, 0, 230);

  const auto first = pictures::make_thumbnail(gif_of({solid(20, 10, 3, 250, 0, 0), solid(20, 10, 3, 0, 0, 250)}),
                                              PictureKind::Preview);
  ASSERT_TRUE(first);
  expect_near(decode_thumbnail(*first), 10, 5, 250, 0, 0);
  const auto first_webp = pictures::make_thumbnail(
      webp_animation_of({solid(20, 10, 3, 250, 0, 0), solid(20, 10, 3, 0, 0, 250)}), PictureKind::Preview);
  ASSERT_TRUE(first_webp);
  expect_near(decode_thumbnail(*first_webp), 10, 5, 250, 0, 0);

  const auto bitmap_icon =
      pictures::make_thumbnail(ico_of({{bmp_of(solid(24, 24, 4, 200, 0, 0, 255)), 24, 24, 32}}), PictureKind::Icon);
  ASSERT_TRUE(bitmap_icon);
  // Bitmaps store blue first, so a pure red would come back as blue if the channels were taken in
  // the wrong order.
  expect_near(decode_thumbnail(*bitmap_icon), 12, 12, 200, 0, 0);
}

TEST(Thumbnail, BadAndHostileInputGivesNothing) {
  const Bytes whole[] = {
      png_of(solid(30, 30, 3, 1, 2, 3)),   jpeg_of(halves(64, 64)),
      gif_of({solid(30, 30, 3, 1, 2, 3)}), webp_of(solid(30, 30, 3, 1, 2, 3)),
      bmp_of(solid(30, 30, 3, 1, 2, 3)),   ico_of({{bmp_of(solid(30, 30, 4, 1, 2, 3, 255)), 30, 30, 32}})};
  for (const Bytes& bytes : whole) {
    // The whole file has to work first. Otherwise a broken sample would be refused for its own
    // fault, and the check of the cut copy would prove nothing.
    ASSERT_TRUE(pictures::make_thumbnail(bytes, PictureKind::Preview)) << "the whole file should work";
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3));
    EXPECT_FALSE(pictures::make_thumbnail(cut, PictureKind::Preview))
        << "cut to " << cut.size() << " of " << bytes.size();
  }
  // 6000 × 6000 and 7000 × 7000 stay below 8000 on each side, so a limit on the sides alone would
  // let them through; they amount to 36 and 49 million pixels. The 9000 × 10 picture is the
  // reverse: few pixels, but one side too long.
  const struct {
    const char* name;
    Bytes bytes;
  } hostile[] = {
      {"nothing at all", {}},
      {"no known signature", text_bytes("hello, picture")},
      {"wider than 8000", png_of(solid(9000, 10, 3, 1, 2, 3))},
      {"a PNG bomb of 6000 x 6000", png_bomb(6000, 6000)},
      {"a GIF whose screen is 7000 x 7000", gif_claiming(7000, 7000)},
      {"a JPEG claiming 60000 x 60000", jpeg_claiming(60000, 60000)},
      {"a JPEG claiming 0 wide", jpeg_claiming(0, 100)},
  };
  for (const auto& c : hostile) {
    EXPECT_FALSE(pictures::make_thumbnail(c.bytes, PictureKind::Preview)) << c.name;
  }
}

// The peak address space (VmPeak, kB) a fresh process reaches beyond its start while it makes a
// preview of the bytes: what a decoder library reserves shows there even when it never touches it.
long address_space_growth(const Bytes& bytes) {
  const auto peak = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmPeak:"))
        return std::stol(line.substr(7));
    return 0L;
  };
  int pipe_ends[2];
  EXPECT_EQ(::pipe(pipe_ends), 0);
  // The peak never falls, so in this process an earlier test could already have raised it above
  // what this call reserves. The child's own count starts from what is mapped at the fork.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child reports through the pipe and leaves with _exit, so it neither goes on with the
    // remaining tests nor runs the exit handlers and flushes the buffers it shares in copy with
    // the parent.
    const long before = peak();
    (void)pictures::make_thumbnail(bytes, PictureKind::Preview);
    const long growth = peak() - before;
    (void)!::write(pipe_ends[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  // Stays -1 if the child dies before it writes. The parent has closed its own write end by then,
  // so the read returns 0 bytes and fails the expectation instead of waiting for ever.
  long growth = -1;
  EXPECT_EQ(::read(pipe_ends[0], &growth, sizeof growth), static_cast<ssize_t>(sizeof growth));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return growth;
}

// A bitmap header announcing more bytes than the file holds: the loader would reserve them all.
TEST(Thumbnail, BitmapHeaderPastTheFileReservesNothing) {
  const std::string found = testing::read_file(testing::fixtures_dir() / "pictures" / "bmp-header-past-the-file.bmp");
  Bytes announcing = bmp_of(solid(30, 30, 3, 1, 2, 3));
  // The header-size field starts at offset 14, low byte first, so its fourth byte is the highest:
  // 0x40 there means 0x40000000 bytes, or 1 GiB.
  announcing[14 + 3] = 0x40; // a 1 GB header
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"the fuzzer's 103-byte file", Bytes(found.begin(), found.end())},
      {"a whole bitmap announcing a 1 GB header", announcing},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(pictures::make_thumbnail(c.bytes, PictureKind::Preview)) << c.name;
    // Both sides are in kB: 64 * 1024 is 64 MiB, room for an ordinary decode but far less than the
    // 1 GiB announced.
    EXPECT_LT(address_space_growth(c.bytes), 64 * 1024) << c.name;
  }
}

constexpr std::string_view plain_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"4\" height=\"4\"/></svg>";

// Gives exactly `total` bytes, so the size limit can be tested to the byte. `total` must be no
// less than the opening and closing text together, or the unsigned subtraction wraps to a huge
// count.
std::string padded_svg(std::size_t total) {
  std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--";
  const std::string end = "--></svg>";
  text.append(total - text.size() - end.size(), 'x');
  return text + end;
}

TEST(Thumbnail, SvgIconRules) {
  // The element must begin within the first 4096 bytes. In the case of the split character, 4
  // bytes of comment mark and 4090 of filler put the first three-byte character at offsets 4094 to
  // 4096, so the window ends inside it; the text is valid UTF-8 all the same, and is refused for
  // the late element.
  const struct {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"a declaration and a comment before the element",
       "<?xml version=\"1.0\"?>\n<!-- logo -->\n" + std::string(plain_svg), true},
      {"a byte order mark and white space before it", "\xEF\xBB\xBF \n\t" + std::string(plain_svg), true},
      {"upper-case names", "<SVG xmlns=\"http://www.w3.org/2000/svg\"></SVG>", true},
      {"a script element", "<svg><script>alert(1)</script></svg>", false},
      {"a script element in capitals", "<svg><SCRIPT>alert(1)</SCRIPT></svg>", false},
      {"an entity declaration", "<!DOCTYPE svg [<!ENTITY a \"b\">]><svg>&a;</svg>", false},
      {"inside an HTML wrapper", "<html><svg></svg></html>", false},
      {"no closing tag", "<svg xmlns=\"http://www.w3.org/2000/svg\">", false},
      {"the element after 4096 bytes", "<!--" + std::string(4100, 'c') + "-->" + std::string(plain_svg), false},
      {"a character across the window's end",
       "<!--" + std::string(4090, 'c') + "\xE2\x82\xAC\xE2\x82\xAC-->" + std::string(plain_svg), false},
      {"65,536 bytes", padded_svg(65536), true},
      {"65,537 bytes", padded_svg(65537), false},
      {"not UTF-8", "<svg>\xFF</svg>", false},
      // Stored as they are: the scheme serves them where nothing in them can run or load.
      {"an onload handler", "<svg onload=\"alert(1)\"></svg>", true},
      {"a foreignObject", "<svg><foreignObject><iframe src=\"https://example.com/\"/></foreignObject></svg>", true},
      {"a javascript: link", "<svg><a href=\"javascript:alert(1)\"><rect/></a></svg>", true},
      {"an external image", "<svg><image href=\"https://example.com/a.png\"/></svg>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = text_bytes(c.text);
    const auto icon = pictures::make_thumbnail(bytes, PictureKind::Icon);
    ASSERT_EQ(icon.has_value(), c.kept);
    if (icon) {
      EXPECT_EQ(icon->format, PictureFormat::Svg);
      EXPECT_EQ(icon->bytes, bytes) << "stored byte for byte";
    }
    EXPECT_FALSE(pictures::make_thumbnail(bytes, PictureKind::Preview)) << "a preview is never SVG";
  }
}

TEST(Thumbnail, BitmapHeadersAreCheckedBeforeTheLoaderSeesThem) {
  // 102 bytes whose header-size field claims 2.5 GiB: the loader would reserve that much first.
  std::ifstream fixture(fixtures_dir() / "pictures" / "header-size.bmp", std::ios::binary);
  // The extra parentheses round the first argument keep the line from being read as a function
  // declaration.
  const Bytes claiming((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  // A fixture that was not found would read as no bytes and be refused as well, so the size is
  // checked before the refusal means anything.
  ASSERT_EQ(claiming.size(), 102U);
  const std::uint64_t before = peak_address_space();
  EXPECT_FALSE(pictures::decode_picture(claiming));
  // 256 << 20 is 256 MiB, about a tenth of the claimed size. The unsigned difference cannot wrap,
  // because the peak never goes down.
  EXPECT_LT(peak_address_space() - before, 256ULL << 20) << "address space reserved for the claimed header";

  // The counterpart to the refusals below: a valid run-length file must still pass, here with rows
  // of 300 that take two runs each.
  const auto red = pictures::make_thumbnail(run_length_bmp(300, 20, 20, true), PictureKind::Preview);
  ASSERT_TRUE(red) << "a whole run-length bitmap";
  expect_near(decode_thumbnail(*red), 150, 10, 200, 0, 0);

  const auto header_size = [](std::uint32_t size) {
    Bytes bytes = bmp_of(solid(30, 30, 3, 1, 2, 3));
    set32(bytes, 14, size);
    return bytes;
  };
  // Offset 30 holds the compression kind. The bitmap's data stays plain 24-bit rows, so only the
  // claim is wrong.
  const auto compression = [](std::uint32_t kind) {
    Bytes bytes = bmp_of(solid(30, 30, 3, 1, 2, 3));
    set32(bytes, 30, kind);
    return bytes;
  };
  // Offset 10 says where the pixel data starts, truly 62 in this file. 100000 lies past its end,
  // and 20 falls inside the info header, which spans 14 to 53.
  const auto rows_at = [](std::uint32_t offset) {
    Bytes bytes = run_length_bmp(30, 30, 30, true);
    set32(bytes, 10, offset);
    return bytes;
  };
  // The 8000 × 3000 case claims 24 million pixels in a file of 62 bytes, just headers and palette:
  // it has to be refused for lacking codes, since neither side exceeds the 8000 limit.
  const struct {
    const char* name;
    Bytes bytes;
  } refused[] = {
      {"a header size of 2 GiB", header_size(0x7fffffff)},
      {"a header size of no version", header_size(41)},
      {"a header larger than the file",
       [] {
         // 124 is a header size the format does have, so a list of known sizes would accept it. It
         // needs 14 + 124 = 138 bytes, more than a 1 × 1 bitmap has.
         Bytes bytes = bmp_of(solid(1, 1, 3, 1, 2, 3));
         set32(bytes, 14, 124);
         return bytes;
       }()},
      {"a run-length bitmap cut after a row", run_length_bmp(30, 30, 1, false)},
      {"a run-length bitmap of 8000 x 3000 with no rows", run_length_bmp(8000, 3000, 0, false)},
      {"run-length rows past the end of the file", rows_at(100000)},
      {"run-length rows inside the headers", rows_at(20)},
      {"an embedded JPEG", compression(4)},
      {"run-length codes of 8 bits in a 24-bit bitmap", compression(1)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(pictures::decode_picture(c.bytes)) << c.name;
  }
}

TEST(Thumbnail, PngOrientationFromItsExifChunk) {
  const Bytes plain = png_of(halves(160, 120));
  // Six bytes of prefix, then a little-endian block: the tag 0x0112 appears as 0x12, 0x01 and the
  // value is 8. The directory's offset of 8 counts from the first I, not from the start of the
  // chunk, so the prefix must be taken off before offsets are followed.
  Bytes little = {'E', 'x', 'i',  'f',  0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                  1,   0,   0x12, 0x01, 3, 0, 1,   0,   0,  0, 8, 0, 0, 0};
  const struct {
    const char* name;
    Bytes bytes;
    pictures::Orientation expected;
  } cases[] = {
      {"no eXIf chunk", plain, 1},
      {"turned by 90 degrees", with_chunk(plain, "eXIf", tiff_orientation(6)), 6},
      {"behind the prefix JPEG files carry, little-endian", with_chunk(plain, "eXIf", little), 8},
      {"an orientation out of range", with_chunk(plain, "eXIf", tiff_orientation(12)), 1},
      {"another chunk only", with_chunk(plain, "tEXt", {'a', 0, 'b'}), 1},
  };
  for (const auto& c : cases) {
    const auto decoded = pictures::decode_picture(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->orientation, c.expected) << c.name;
  }
  // Turned upright as a JPEG is: the stored top (red) on the right, the bottom (blue) on the left.
  const auto turned = pictures::make_thumbnail(with_chunk(plain, "eXIf", tiff_orientation(6)), PictureKind::Preview);
  ASSERT_TRUE(turned);
  const Raster upright = decode_thumbnail(*turned);
  // 160 × 120 turned by 90 degrees must be higher than wide. The samples below are placed relative
  // to the size found, so they do not depend on exact numbers.
  EXPECT_LT(upright.width, upright.height);
  expect_near(upright, 5, upright.height / 2, 0, 0, 230);
  expect_near(upright, upright.width - 5, upright.height / 2, 230, 0, 0);
}

TEST(Thumbnail, ExifOrientationReading) {
  // Whatever cannot be read counts as 1, the orientation that leaves a picture as it is. The
  // directory past the end is at 0xff08 = 65288 in a block of 8 bytes, and the cut entry stops
  // after its tag, with 2 of its 12 bytes. The two good blocks end right after their entry, so the
  // offset of a next directory must not be required.
  const struct {
    const char* name;
    Bytes tiff;
    pictures::Orientation expected;
  } cases[] = {
      {"big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0}, 6},
      {"little-endian", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0}, 8},
      {"out of range", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 9, 0, 0}, 1},
      {"the directory past the end", {'M', 'M', 0, 42, 0, 0, 0xff, 8}, 1},
      {"an entry cut short", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pictures::exif_orientation(c.tiff), c.expected) << c.name;
  }
}

} // namespace
} // namespace tessalytack::testing
