// The picture cache's three costs beside their floors in the same run:
// - make_thumbnail of a 4000 × 3000 photo (JPEG): time and peak memory, beside decoding the same
//   file whole (libjpeg alone, no scaling);
// - 1,000 thumbnails of the pictures pages announce (link previews of 1200 × 630 and photos of
//   1600 × 1200 as JPEG, touch icons of 180 × 180 as PNG), beside gdk-pixbuf alone loading each
//   at the thumbnail's size and saving it as the same format, in the same rounds; those
//   thumbnails stored in the cache beside writing and renaming the same bytes alone; and the same
//   previews as WebP beside decoding them whole;
// - 500 concurrent tvimg requests for cached pictures, the cache started as the program starts
//   it and the requests asked as soon as that start returns, then the same burst again, over five
//   fresh starts: p50 and p99 from asking to the answer, beside reading the same 500 files one
//   after another;
// - the sweep of 50,000 files (half of them unreferenced and two days old, so removed), beside
//   listing the folder alone and unlinking as many files alone.
//
// Usage: bench_pictures
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "base/clock.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "io/runtime.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_codecs.hpp"
#include "pictures/picture_scheme.hpp"
#include "pictures/thumbnail.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;
const SystemClock program_clock;
namespace fs = std::filesystem;

template <class T> void benchmark_keep(const T& value) { asm volatile("" : : "g"(&value) : "memory"); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Smooth gradients with fine noise, as a photo compresses.
pictures::Raster photo(std::uint32_t width, std::uint32_t height) {
  pictures::Raster r{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &r.pixels[(std::size_t{y} * width + x) * 3];
      const int noise = static_cast<int>(random() % 17) - 8;
      p[0] = static_cast<std::uint8_t>(std::clamp(int(x * 255 / width) + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(int(y * 255 / height) + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(int((x + y) * 127 / (width + height)) + 64 + noise, 0, 255));
    }
  return r;
}

void thumbnail_bench() {
  const auto jpeg = *pictures::encode_jpeg(photo(4000, 3000), 90);
  constexpr int runs = 5;
  std::vector<double> made;
  std::vector<double> decoded;
  bench::restart_peak_memory();
  const std::uint64_t before = bench::resident_memory_bytes();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto thumbnail = pictures::make_thumbnail(jpeg, pictures::PictureKind::Preview);
    made.push_back(ms_since(start));
    if (!thumbnail)
      fmt::print("make_thumbnail failed\n");
  }
  const std::uint64_t peak = bench::peak_memory_bytes();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const auto whole = pictures::decode_picture(jpeg);
    decoded.push_back(ms_since(start));
  }
  std::ranges::sort(made);
  std::ranges::sort(decoded);
  fmt::print("make_thumbnail 4000x3000 JPEG ({} KiB): median {:.1f} ms, peak +{:.1f} MiB over the input; "
             "floor (whole decode): median {:.1f} ms\n",
             jpeg.size() / 1024, made[runs / 2], double(peak - std::min(peak, before)) / (1024.0 * 1024.0),
             decoded[runs / 2]);
}

struct Sample {
  std::vector<std::uint8_t> bytes;
  pictures::PictureKind kind;
  // What the thumbnail is made at, for the floor.
  std::uint32_t width, height;
};

pictures::Raster with_alpha(const pictures::Raster& rgb) {
  pictures::Raster out{rgb.width, rgb.height, 4, {}};
  out.pixels.reserve(std::size_t{rgb.width} * rgb.height * 4);
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    out.pixels.insert(out.pixels.end(), rgb.pixels.begin() + i, rgb.pixels.begin() + i + 3);
    // A round icon: its corners clear.
    const std::size_t at = i / 3;
    const std::int64_t x = at % rgb.width, y = at / rgb.width, r = rgb.width / 2;
    out.pixels.push_back((x - r) * (x - r) + (y - r) * (y - r) <= r * r ? 255 : 0);
  }
  return out;
}

std::vector<Sample> thousand_pictures() {
  const auto preview = *pictures::encode_jpeg(photo(1200, 630), 90);
  const auto large = *pictures::encode_jpeg(photo(1600, 1200), 90);
  const auto icon = *pictures::encode_png(with_alpha(photo(180, 180)));
  std::vector<Sample> samples;
  for (int i = 0; i < 1000; ++i) {
    if (i % 4 == 3)
      samples.push_back({icon, pictures::PictureKind::Icon, 96, 96});
    else if (i % 4 == 2)
      samples.push_back({large, pictures::PictureKind::Preview, 640, 480});
    else
      samples.push_back({preview, pictures::PictureKind::Preview, 640, 336});
  }
  return samples;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// gdk-pixbuf alone: loaded at the thumbnail's size (a JPEG is scaled while it is decoded) and
// saved as the thumbnail's format. Its JPEG loader decodes with libjpeg's defaults (the accurate
// integer transform, smooth chroma upsampling) at the least power-of-two fraction that still
// covers the size, then scales bilinearly; its savers use libjpeg's defaults at the quality
// given and zlib at the level given with libpng's adaptive filters: the settings make_thumbnail
// has, so the floor differs from it in the work alone, not in the output.
std::size_t pixbuf_thumbnail(const Sample& sample) {
  const char* type = sample.kind == pictures::PictureKind::Icon ? "png" : "jpeg";
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(type, nullptr));
  gdk_pixbuf_loader_set_size(loader.get(), static_cast<int>(sample.width), static_cast<int>(sample.height));
  if (!gdk_pixbuf_loader_write(loader.get(), sample.bytes.data(), sample.bytes.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr))
    return 0;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved =
      sample.kind == pictures::PictureKind::Icon
          ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "1", nullptr)
          : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "80", nullptr);
  g_free(buffer);
  return saved ? size : 0;
}

std::vector<std::uint8_t> webp_of(const pictures::Raster& raster) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(raster.pixels.data(), static_cast<int>(raster.width),
                                         static_cast<int>(raster.height), static_cast<int>(raster.width * 3), 85, &out);
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// The bytes written as a file and renamed into place, as a cache that flushes nothing does it.
void write_and_rename(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const fs::path temporary = path.string() + ".partial";
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  fs::rename(temporary, path);
}

// The 1,000 thumbnails stored in the picture cache, beside the same bytes written and renamed
// into place under the same names alone, in the same rounds, each round into empty folders.
void store_bench(const std::vector<Sample>& samples) {
  std::vector<pictures::Thumbnail> thumbnails;
  for (const auto& sample : samples)
    thumbnails.push_back(*pictures::make_thumbnail(sample.bytes, sample.kind));
  const fs::path folder = bench::make_bench_folder("pictures-store");
  constexpr int rounds = 5;
  std::vector<double> stored, floor;
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours = folder / fmt::format("ours{}", round);
    const fs::path bare = folder / fmt::format("bare{}", round);
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
      const auto key = pictures::picture_key(fmt::format("https://img.bench.example/{}.jpg", i));
      const auto ending = pictures::picture_format_ending(thumbnails[i].format);
      paths.push_back(pictures::picture_file_name(bare, key, samples[i].kind, ending));
      fs::create_directories(paths.back().parent_path());
    }
    auto start = Clock::now();
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
      const auto key = pictures::picture_key(fmt::format("https://img.bench.example/{}.jpg", i));
      if (!std::holds_alternative<pictures::PictureFound>(pictures::store_fetch_result(
              ours, key, samples[i].kind, pictures::FetchedPicture{thumbnails[i].bytes, thumbnails[i].format})))
        fmt::print("store_fetch_result failed\n");
    }
    stored.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t i = 0; i < thumbnails.size(); ++i)
      write_and_rename(paths[i], thumbnails[i].bytes);
    floor.push_back(ms_since(start));
  }
  std::ranges::sort(stored);
  std::ranges::sort(floor);
  fmt::print("1,000 thumbnails stored: median {:.0f} ms; floor (the same bytes written and renamed alone, folders "
             "made beforehand): median {:.0f} ms\n",
             stored[rounds / 2], floor[rounds / 2]);
  fs::remove_all(folder);
}

void thousand_thumbnails_bench() {
  const auto samples = thousand_pictures();
  constexpr int rounds = 5;
  std::vector<double> ours, floor, ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (const auto& sample : samples)
      if (!pictures::make_thumbnail(sample.bytes, sample.kind))
        fmt::print("make_thumbnail failed\n");
    ours.push_back(ms_since(start));
    start = Clock::now();
    for (const auto& sample : samples)
      if (pixbuf_thumbnail(sample) == 0)
        fmt::print("gdk-pixbuf failed\n");
    floor.push_back(ms_since(start));
    ratios.push_back(ours.back() / floor.back());
  }
  std::ranges::sort(ours);
  std::ranges::sort(floor);
  std::ranges::sort(ratios);
  fmt::print("1,000 thumbnails: median {:.0f} ms; floor (gdk-pixbuf at size): median {:.0f} ms; "
             "ratio per round median {:.2f}x (best {:.2f}x)\n",
             ours[rounds / 2], floor[rounds / 2], ratios[rounds / 2], ratios.front());

  store_bench(samples);

  const auto webp = webp_of(photo(1200, 630));
  std::vector<double> made, whole;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i)
      if (!pictures::make_thumbnail(webp, pictures::PictureKind::Preview))
        fmt::print("make_thumbnail failed\n");
    made.push_back(ms_since(start));
    start = Clock::now();
    for (int i = 0; i < 100; ++i)
      benchmark_keep(pictures::decode_picture(webp));
    whole.push_back(ms_since(start));
  }
  std::ranges::sort(made);
  std::ranges::sort(whole);
  fmt::print("100 WebP previews 1200x630: median {:.0f} ms; floor (whole decode alone): median {:.0f} ms\n",
             made[rounds / 2], whole[rounds / 2]);
}

// A library of `bookmarks` bookmarks, each with an image address, and an empty feed cache.
void library_over(const fs::path& folder, std::size_t bookmarks) {
  db::Connection library = bench::generate_library(
      folder / "library.db",
      {.bookmarks = bookmarks, .tags = 50, .collections = 20, .duplicate_share = 0, .trashed = 0});
  (void)db::execute(library, "UPDATE bookmarks SET image_url = 'https://img.bench.example/' || id || '.jpg'");
  (void)feeds::open_feed_cache(folder);
}

struct Burst {
  std::vector<double> latencies; // sorted
  std::size_t ok = 0;
  double all = 0;
};

// One tvimg request per bookmark, all asked at once as the page's cards ask them, each timed
// from asking to its answer.
Burst burst(io::Runtime& runtime, pictures::PictureBuilds& builds, const std::shared_ptr<pictures::PictureCache>& cache,
            std::size_t requests) {
  std::mutex mutex;
  std::condition_variable all_done;
  Burst out;
  const auto start = Clock::now();
  for (std::size_t id = 1; id <= requests; ++id) {
    const auto asked = Clock::now();
    pictures::answer_picture_request(runtime, builds, cache, fmt::format("/b%2F{}%2Fimage", id),
                                     [&, asked](pictures::PictureAnswer a) {
                                       const std::lock_guard lock(mutex);
                                       out.latencies.push_back(ms_since(asked));
                                       out.ok += a.status == 200 && !a.body.empty();
                                       all_done.notify_one();
                                     });
  }
  std::unique_lock lock(mutex);
  all_done.wait(lock, [&] { return out.latencies.size() == requests; });
  out.all = ms_since(start);
  std::ranges::sort(out.latencies);
  return out;
}

void scheme_bench(io::Runtime& runtime, pictures::PictureBuilds& builds) {
  constexpr std::size_t requests = 500;
  const fs::path folder = bench::make_bench_folder("pictures-scheme");
  library_over(folder, requests);
  // The pictures are in the cache from an earlier run, as when the program starts.
  const auto thumbnail =
      *pictures::make_thumbnail(*pictures::encode_jpeg(photo(1200, 800), 85), pictures::PictureKind::Preview);
  std::vector<fs::path> files;
  for (std::size_t id = 1; id <= requests; ++id) {
    const auto stored = pictures::store_fetch_result(
        pictures::thumbs_folder(folder), pictures::picture_key(fmt::format("https://img.bench.example/{}.jpg", id)),
        pictures::PictureKind::Preview, pictures::FetchedPicture{thumbnail.bytes, thumbnail.format});
    files.push_back(std::get<pictures::PictureFound>(stored).path);
  }
  // The cache started as the library-open thread starts it, and the burst asked as soon as that
  // start returns: the earliest the page can ask, since it hears that the library is ready only
  // after this. Then the same burst again, the cache long started: what a reload of the page
  // meets. Each round starts a fresh cache (and its sweep loop, which sweeps at once).
  constexpr int rounds = 5;
  std::vector<double> started;
  std::vector<double> first_p99;
  std::vector<double> again_p99;
  std::size_t ok = 0;
  for (int round = 0; round < rounds; ++round) {
    pictures::PictureCacheSlot slot;
    const auto start = Clock::now();
    pictures::start_picture_cache(slot, folder / "library.db", folder / "feeds.db", program_clock);
    started.push_back(ms_since(start));
    const auto cache = slot.current();
    const Burst first = burst(runtime, builds, cache, requests);
    const Burst again = burst(runtime, builds, cache, requests);
    slot.stop();
    first_p99.push_back(first.latencies[requests * 99 / 100]);
    again_p99.push_back(again.latencies[requests * 99 / 100]);
    ok += first.ok + again.ok;
    fmt::print("  round {}: start {:.1f} ms; first burst p50 {:.2f} ms, p99 {:.2f} ms, all {:.1f} ms; again p50 "
               "{:.2f} ms, p99 {:.2f} ms\n",
               round + 1, started.back(), first.latencies[requests / 2], first_p99.back(), first.all,
               again.latencies[requests / 2], again_p99.back());
  }
  std::ranges::sort(started);
  std::ranges::sort(first_p99);
  std::ranges::sort(again_p99);

  const auto start = Clock::now();
  std::size_t bytes = 0;
  std::vector<char> buffer(1 << 20);
  for (const fs::path& file : files) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    bytes += std::fread(buffer.data(), 1, buffer.size(), in);
    std::fclose(in);
  }
  const double floor = ms_since(start);
  fmt::print("{} concurrent cached tvimg requests ({} KiB each, {} of {} answered 200), the cache started as the "
             "program starts it (start median {:.1f} ms): first burst p99 median {:.2f} ms, worst {:.2f} ms; "
             "again p99 median {:.2f} ms; floor (the files read in a row): {:.1f} ms\n",
             requests, thumbnail.bytes.size() / 1024, ok, 2 * rounds * requests, started[rounds / 2],
             first_p99[rounds / 2], first_p99.back(), again_p99[rounds / 2], floor);
  fs::remove_all(folder);
}

void sweep_bench() {
  constexpr std::size_t files = 50'000;
  const fs::path folder = bench::make_bench_folder("pictures-sweep");
  library_over(folder, files / 2);
  const auto cache = std::make_shared<pictures::PictureCache>(pictures::thumbs_folder(folder), folder / "library.db",
                                                              folder / "feeds.db");
  cache->open_readers();
  const auto two_days_ago = std::chrono::file_clock::now() - std::chrono::hours(48);
  for (std::size_t i = 1; i <= files; ++i) {
    // The first half are the bookmarks' pictures; the rest belong to nobody.
    const std::string address = i <= files / 2 ? fmt::format("https://img.bench.example/{}.jpg", i)
                                               : fmt::format("https://gone.bench.example/{}.jpg", i);
    const fs::path path = pictures::picture_file_name(cache->folder(), pictures::picture_key(address),
                                                      pictures::PictureKind::Preview, "jpg");
    (void)pictures::write_picture_file(path, std::vector<std::uint8_t>(64, 1));
    fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(two_days_ago));
  }
  auto start = Clock::now();
  const std::size_t listed = pictures::list_picture_files(cache->folder()).size();
  const double listing = ms_since(start);
  start = Clock::now();
  const auto report = cache->sweep(std::chrono::system_clock::now());
  const double swept = ms_since(start);
  // The removals alone: as many files again, unlinked by path one after another.
  std::vector<fs::path> doomed;
  for (std::size_t i = 1; i <= files / 2; ++i) {
    doomed.push_back(pictures::picture_file_name(cache->folder(),
                                                 pictures::picture_key(fmt::format("https://again.example/{}", i)),
                                                 pictures::PictureKind::Preview, "jpg"));
    (void)pictures::write_picture_file(doomed.back(), std::vector<std::uint8_t>(64, 1));
  }
  start = Clock::now();
  for (const fs::path& path : doomed)
    (void)::unlink(path.c_str());
  const double unlinking = ms_since(start);
  fmt::print("sweep of {} files: {:.0f} ms, removed {}; floor: listing them alone {:.0f} ms + unlinking {} files "
             "alone {:.0f} ms\n",
             listed, swept, report ? report->files : 0, listing, doomed.size(), unlinking);
  fs::remove_all(folder);
}

} // namespace

int main() {
  const SystemClock clock;
  io::Runtime runtime(clock);
  pictures::PictureBuilds builds;
  thumbnail_bench();
  thousand_thumbnails_bench();
  // TT_THUMBNAILS_ONLY=1 stops after the thumbnails, for a profiler's run.
  if (!std::getenv("TT_THUMBNAILS_ONLY")) {
    scheme_bench(runtime, builds);
    sweep_bench();
  }
  runtime.stop();
  return 0;
}
