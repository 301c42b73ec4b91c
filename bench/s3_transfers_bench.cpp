// Uploads and downloads of one file through the loopback S3 stand-in (its signature-checking
// front over s3rver), beside the floor of the same run: `curl -T` and `curl -o` of the same file
// through the same stand-in, with a URL presigned the same way (and the same Content-MD5 for the
// upload). Our upload goes as the program sends it: 16 MiB parts, each with its MD5, three on their
// way at a time; curl sends one PUT. Reported: MB/s of each, the ratio to the floor, and our peak
// resident memory above idle, for 64 MiB and for the main size.
//
// Usage: bench_s3_transfers [MiB]   (256 when not given; 1024 for the 1 GiB figure)
#include "peak_memory.hpp"

#include "net/s3/object_transfers.hpp"
#include "net/s3/s3_helpers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/s3_stand_in.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_runtime.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace s3 = net::s3;
namespace tt = tessalytack::testing;

constexpr const char* kKeyId = "BENCHKEY";
constexpr const char* kSecret = "bench-secret-not-printed";
constexpr int kRounds = 3;

void write_random(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block)
      word = random();
    const std::uint64_t length = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    written += length;
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Measured {
  double upload_s = 0;
  double download_s = 0;
  double upload_peak_mib = 0;
  double download_peak_mib = 0;
};

template <class T> T wait(s3::asio::awaitable<T> operation) {
  T dropped = std::unexpected(s3::BucketError(s3::BucketError::Kind::Offline));
  return s3::wait_for(tt::test_runtime(), std::move(operation), std::move(dropped));
}

// The memory resident now, once the allocator has given back what it keeps of freed blocks (a
// part's buffer freed in an earlier round would otherwise count as idle and hide the next peak).
std::uint64_t idle_memory() {
  ::malloc_trim(0);
  bench::restart_peak_memory();
  return bench::resident_memory_bytes();
}

Measured ours(const s3::BucketClient& client, const fs::path& file, const fs::path& back, const std::string& name) {
  Measured measured;
  std::uint64_t idle = idle_memory();
  auto start = Clock::now();
  if (auto up = wait(s3::upload_object(client, name, file, file.parent_path() / "state.json")); !up) {
    fmt::print("our upload failed: {}\n", up.error().describe());
    std::exit(1);
  }
  measured.upload_s = seconds_since(start);
  measured.upload_peak_mib = double(bench::peak_memory_bytes() - idle) / (1 << 20);
  idle = idle_memory();
  start = Clock::now();
  if (auto down = wait(s3::download_bucket_object(client, name, back)); !down) {
    fmt::print("our download failed: {}\n", down.error().describe());
    std::exit(1);
  }
  measured.download_s = seconds_since(start);
  measured.download_peak_mib = double(bench::peak_memory_bytes() - idle) / (1 << 20);
  return measured;
}

Measured floor(const s3::BucketClient& client, const fs::path& file, const fs::path& back, const std::string& name,
               const std::string& md5) {
  Measured measured;
  const std::string put = client.presign("PUT", client.object_path(name), {}, {{"content-md5", md5}});
  auto start = Clock::now();
  auto sent = tt::run_child({.argv = {"curl", "-sS", "-f", "--noproxy", "*", "-H", "Expect:", "-H",
                                      "Content-MD5: " + md5, "-T", file.string(), put, "-o", "/dev/null"},
                             .timeout = std::chrono::minutes(10)});
  measured.upload_s = seconds_since(start);
  if (sent.exit_code != 0) {
    fmt::print("curl -T failed: {}\n", sent.err);
    std::exit(1);
  }
  const std::string get = client.presign("GET", client.object_path(name), {}, {});
  start = Clock::now();
  auto got = tt::run_child(
      {.argv = {"curl", "-sS", "-f", "--noproxy", "*", "-o", back.string(), get}, .timeout = std::chrono::minutes(10)});
  measured.download_s = seconds_since(start);
  if (got.exit_code != 0) {
    fmt::print("curl -o failed: {}\n", got.err);
    std::exit(1);
  }
  return measured;
}

void run(const s3::BucketClient& client, const fs::path& folder, std::uint64_t mib) {
  const std::uint64_t bytes = mib << 20;
  const fs::path file = folder / fmt::format("archive-{}.tva", mib);
  write_random(file, bytes);
  const std::string md5 = s3::content_md5(read_all(file));
  std::vector<double> up, down, floor_up, floor_down, up_peak, down_peak;
  for (int round = 0; round < kRounds; ++round) {
    const Measured floor_run = floor(client, file, folder / "floor-back", "floor-" + file.filename().string(), md5);
    const Measured our_run = ours(client, file, folder / "our-back", file.filename().string());
    floor_up.push_back(floor_run.upload_s);
    floor_down.push_back(floor_run.download_s);
    up.push_back(our_run.upload_s);
    down.push_back(our_run.download_s);
    up_peak.push_back(our_run.upload_peak_mib);
    down_peak.push_back(our_run.download_peak_mib);
  }
  const double mb = double(bytes) / 1e6;
  fmt::print("{} MiB upload: ours {:.0f} MB/s, curl -T {:.0f} MB/s, ratio {:.2f}; peak +{:.1f} MiB\n", mib,
             mb / median(up), mb / median(floor_up), median(floor_up) / median(up), *std::ranges::max_element(up_peak));
  fmt::print("{} MiB download: ours {:.0f} MB/s, curl -o {:.0f} MB/s, ratio {:.2f}; peak +{:.1f} MiB\n", mib,
             mb / median(down), mb / median(floor_down), median(floor_down) / median(down),
             *std::ranges::max_element(down_peak));
  fs::remove(file);
}

} // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  auto started =
      tt::S3StandIn::start(tt::StandInOptions{.backend = "s3rver", .keys = {{kKeyId, kSecret}}, .buckets = {"bench"}});
  if (!started) {
    fmt::print("the S3 stand-in cannot run: {}\n", started.error());
    return 1;
  }
  tt::TempDir folder;
  auto client = s3::BucketClient::make(records::BucketSettings{.endpoint = (*started)->endpoint(),
                                                               .region = "",
                                                               .bucket = "bench",
                                                               .prefix = "",
                                                               .path_style = true,
                                                               .key_id = kKeyId,
                                                               .plain_http_ok = true},
                                       kSecret, s3::bucket_http_client(tt::test_runtime(), "0.1.0"));
  if (!client)
    return 1;
  run(*client, folder.path(), 64);
  if (mib != 64)
    run(*client, folder.path(), mib);
  return 0;
}
