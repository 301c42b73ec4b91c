// Offline copies at their limits, beside their floors in the same run:
// - reading back a copy with 80 images of 40 MiB in all, as get_offline_copy answers it (the
//   copy loaded, its images inlined as data: addresses, the answer written as JSON text in one
//   go, with the window's envelope): time and peak memory over the copy's size, beside the same
//   answer made through the records and beside reading the files and Base64-encoding them;
// - the sweep of 2,000 copies that all stay, in its three steps as the lifecycle worker runs it
//   (with the longest step that holds the library lock), beside listing the offline folder and
//   looking at each copy's "article.html" alone.
//
// Usage: bench_offline
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "db/rows.hpp"
#include "offline/offline_copy.hpp"
#include "offline/offline_store.hpp"
#include "offline/offline_sweep.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kImages = 80;
constexpr std::size_t kImageBytes = 40ull * 1024 * 1024 / kImages;
constexpr std::size_t kCopies = 2'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mib(std::uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t first_bookmark(db::Connection& connection) {
  return *db::query_value<std::int64_t>(connection, "SELECT min(id) FROM bookmarks");
}

void load_bench(db::Connection& connection, const fs::path& root) {
  const std::int64_t id = first_bookmark(connection);
  auto staged = offline::StagedCopy::create(root, id);
  std::mt19937_64 random(3);
  std::string html;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < kImages; ++i) {
    // Noise does not compress, as photos do not.
    std::string image = std::string("\x89PNG\r\n\x1a\n", 8);
    image.resize(kImageBytes);
    for (std::size_t at = 8; at + 8 <= image.size(); at += 8) {
      const std::uint64_t value = random();
      std::memcpy(image.data() + at, &value, 8);
    }
    const std::string name = fmt::format("{:02}.png", i + 1);
    write(*staged->folder() / "images" / name, image);
    html += fmt::format("<p>Paragraph {} of the article, with some words in it.</p><img src=\"tessaly-offline:{}\">", i,
                        name);
    bytes += image.size();
  }
  const records::OfflineArticle article{
      .url = "https://example.com/long", .title = "A long article", .html = html, .words = 1200};
  const std::string record = *offline::offline_article_json(article);
  write(*staged->folder() / "article.html", html);
  write(*staged->folder() / "article.json", record);
  staged->bytes = static_cast<std::int64_t>(bytes + html.size() + record.size());
  staged->images = kImages;
  if (!offline::install_offline_copy(connection, root, id, article, *staged)) {
    fmt::print("installing the copy failed\n");
    return;
  }

  constexpr int runs = 5;
  std::vector<double> loads;
  std::vector<double> floors;
  std::uint64_t peak_over = 0;
  std::size_t answer_size = 0;
  for (int i = 0; i < runs; ++i) {
    bench::restart_peak_memory();
    const std::uint64_t before = bench::resident_memory_bytes();
    const auto start = Clock::now();
    const auto loaded = offline::load_offline_copy(connection, root, id);
    std::string answer = *offline::offline_copy_answer(**loaded);
    // The envelope the window puts around it.
    answer.insert(0, R"({"ok":true,"value":)");
    answer += '}';
    loads.push_back(ms_since(start));
    answer_size = answer.size();
    peak_over = std::max(peak_over, bench::peak_memory_bytes() - std::min(bench::peak_memory_bytes(), before));
  }
  // The same answer through the records (the article as a value, then its JSON tree, then the
  // text), as it was made before it was written at once.
  std::vector<double> record_loads;
  std::uint64_t record_peak = 0;
  for (int i = 0; i < runs; ++i) {
    bench::restart_peak_memory();
    const std::uint64_t before = bench::resident_memory_bytes();
    const auto start = Clock::now();
    const auto loaded = offline::load_offline_copy(connection, root, id);
    const std::string answer = records::to_json(*offline::offline_article_for_display(**loaded)).dump();
    record_loads.push_back(ms_since(start));
    record_peak = std::max(record_peak, bench::peak_memory_bytes() - std::min(bench::peak_memory_bytes(), before));
    if (answer.size() + 20 != answer_size)
      fmt::print("the two answers differ in size\n");
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::size_t encoded = read(root / std::to_string(id) / "article.html").size();
    for (const auto& entry : fs::directory_iterator(root / std::to_string(id) / "images")) {
      const std::string image = read(entry.path());
      std::string out(4 * ((image.size() + 2) / 3), '\0');
      encoded += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                          reinterpret_cast<const unsigned char*>(image.data()),
                                                          static_cast<int>(image.size())));
    }
    floors.push_back(ms_since(start));
    if (encoded == 0)
      fmt::print("nothing read\n");
  }
  std::ranges::sort(loads);
  std::ranges::sort(record_loads);
  std::ranges::sort(floors);
  fmt::print("get_offline_copy of a {:.1f} MiB copy ({} images): median {:.1f} ms, answer {:.1f} MiB, peak +{:.1f} MiB "
             "({:.2f}x the copy; target <= 3x); through the records: median {:.1f} ms, peak +{:.1f} MiB ({:.2f}x); "
             "floor (read + Base64 only): median {:.1f} ms\n",
             mib(staged->bytes), kImages, loads[runs / 2], mib(answer_size), mib(peak_over),
             double(peak_over) / double(staged->bytes), record_loads[runs / 2], mib(record_peak),
             double(record_peak) / double(staged->bytes), floors[runs / 2]);
}

void sweep_bench(db::Connection& connection, const fs::path& root) {
  auto ids = *db::query_rows(connection, "SELECT id FROM bookmarks ORDER BY id LIMIT ?1", db::column<std::int64_t>(0),
                             static_cast<std::int64_t>(kCopies));
  (void)db::execute(connection, "DELETE FROM offline_copies");
  for (const std::int64_t id : ids) {
    const std::string url = fmt::format("https://example.com/{}", id);
    (void)db::execute(connection,
                      "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
                      "VALUES (?1, '2026-01-01T00:00:00.000Z', ?2, 10, 0, 1)",
                      id, url);
    const fs::path folder = root / std::to_string(id);
    fs::create_directories(folder / "images");
    write(folder / "article.html", "<p>page</p>");
    write(folder / "article.json", fmt::format(R"({{"url": "{}"}})", url));
  }
  constexpr int runs = 5;
  std::vector<double> sweeps;
  std::vector<double> locked;
  std::vector<double> floors;
  for (int i = 0; i < runs; ++i) {
    // As the lifecycle worker runs it: the first and the last step under the library lock.
    const auto start = Clock::now();
    const auto begun = offline::begin_offline_sweep(connection, std::chrono::system_clock::now());
    const double first = ms_since(start);
    const offline::OfflineSweepFindings found = offline::examine_offline_copies(**begun);
    const auto last_start = Clock::now();
    const auto swept = offline::finish_offline_sweep(connection, found);
    const double last = ms_since(last_start);
    sweeps.push_back(ms_since(start));
    locked.push_back(std::max(first, last));
    if (!swept || *swept != 0)
      fmt::print("the sweep deleted rows or failed\n");
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    std::size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      struct stat page {};
      pages += ::stat((entry.path() / "article.html").c_str(), &page) == 0 ? 1 : 0;
    }
    floors.push_back(ms_since(start));
    if (pages == 0)
      fmt::print("no pages\n");
  }
  std::ranges::sort(sweeps);
  std::ranges::sort(locked);
  std::ranges::sort(floors);
  fmt::print("sweep of {} copies (all kept): median {:.1f} ms, the longest step under the library lock median "
             "{:.1f} ms; floor (list + stat article.html): median {:.1f} ms\n",
             ids.size(), sweeps[runs / 2], locked[runs / 2], floors[runs / 2]);
}

} // namespace

int main() {
  const fs::path folder = bench::make_bench_folder("offline");
  db::Connection connection =
      bench::generate_library(folder / "tessalytack.db",
                              bench::LibraryShape{.bookmarks = kCopies, .tags = 50, .collections = 10, .trashed = 0});
  const fs::path root = folder / "offline";
  load_bench(connection, root);
  sweep_bench(connection, root);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
