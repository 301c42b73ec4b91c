// Archives at their sizes, beside their floors in the same run:
// - sealing and opening a file of 20 MiB and of 200 MiB: MB/s beside libsodium's
//   XChaCha20-Poly1305 over the same bytes in 64 KiB chunks in memory, and the peak resident
//   memory each adds (bounded buffers, whatever the size);
// - archiving a generated library with 2,000 offline pages: time beside "VACUUM INTO" of the
//   library plus Python's `zipfile -c` of the same files, and the bytes staged on the way.
//
// Usage: bench_archive [bookmarks] (default 100000, about 200 MB with the pages)
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "archive/archive_key.hpp"
#include "archive/sealed_archive.hpp"
#include "archive/write_archive.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace {

using namespace tessalytack;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPages = 2'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mb(std::uint64_t bytes) { return double(bytes) / 1e6; }
double mib(std::uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// Adds up the regular files at every depth. The iterator does not descend into linked folders by
// default, and it throws if the folder is missing.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (item.is_regular_file())
      total += item.file_size();
  return total;
}

// Times the floor in memory first, then the archive functions from file to file on the same bytes,
// so their figures include reading and writing files while the floor's do not. A failure is
// printed and the run goes on, so the figures after such a message mean nothing.
void seal_bench(const fs::path& folder, std::size_t size) {
  std::vector<std::uint8_t> plain(size);
  // Seeded with the size, so every run seals the same bytes for that size. The loop fills whole
  // words of 8 bytes; the tail of a size that 8 does not divide would stay zero.
  std::mt19937_64 random(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t bits = random();
    std::memcpy(plain.data() + i, &bits, 8);
  }
  const fs::path source = folder / "plain.zip";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the sealing reads it.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), std::streamsize(size));

  // The floor: the same bytes sealed and opened in 64 KiB chunks in memory.
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  randombytes_buf(key.data(), key.size());
  // Room for a 16-byte tag after each chunk, with one to spare for a partial last chunk: 20 MiB is
  // 320 chunks, so this adds 321 * 16 = 5,136 bytes.
  std::vector<std::uint8_t> sealed(size + (size / kChunk + 1) * 16);
  auto start = Clock::now();
  std::size_t out = 0;
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::size_t length = std::min(kChunk, size - at);
    nonce[20] = static_cast<std::uint8_t>(at / kChunk);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + out, nullptr, plain.data() + at, length, nullptr, 0,
                                               nullptr, nonce.data(), key.data());
    out += length + 16;
  }
  const double floor_seal = seconds_since(start);
  start = Clock::now();
  out = 0;
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::size_t length = std::min(kChunk, size - at);
    nonce[20] = static_cast<std::uint8_t>(at / kChunk);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data() + at, nullptr, nullptr, sealed.data() + out,
                                                   length + 16, nullptr, 0, nonce.data(), key.data()) != 0)
      fmt::print("the floor did not open\n");
    out += length + 16;
  }
  const double floor_open = seconds_since(start);
  plain = {};
  sealed = {};

  const archive::ArchiveKeyPair pair = archive::new_archive_key_pair();
  // The peak is restarted and the resident size read before the work, so memory the process
  // already holds is in `before` and the difference is what the sealing adds.
  bench::restart_peak_memory();
  std::uint64_t before = bench::resident_memory_bytes();
  start = Clock::now();
  if (!archive::seal_archive(source, pair.public_key, folder / "sealed.tva"))
    fmt::print("sealing failed\n");
  const double seal = seconds_since(start);
  const std::uint64_t seal_peak = bench::peak_memory_bytes() - before;

  bench::restart_peak_memory();
  before = bench::resident_memory_bytes();
  start = Clock::now();
  if (!archive::open_sealed_archive(folder / "sealed.tva", pair.secret_key, folder / "opened.zip"))
    fmt::print("opening failed\n");
  const double open = seconds_since(start);
  const std::uint64_t open_peak = bench::peak_memory_bytes() - before;

  // The ratio is the floor's time over ours: 1.00x is as fast as the floor, 0.50x half as fast.
  fmt::print("seal {:.0f} MiB: {:.0f} MB/s (floor {:.0f} MB/s, {:.2f}x), peak +{:.1f} MiB\n", mib(size),
             mb(size) / seal, mb(size) / floor_seal, floor_seal / seal, mib(seal_peak));
  fmt::print("open {:.0f} MiB: {:.0f} MB/s (floor {:.0f} MB/s, {:.2f}x), peak +{:.1f} MiB\n", mib(size),
             mb(size) / open, mb(size) / floor_open, floor_open / open, mib(open_peak));
  for (const char* name : {"plain.zip", "sealed.tva", "opened.zip"})
    fs::remove(folder / name);
}

void archive_bench(const fs::path& folder, std::size_t bookmarks) {
  const fs::path library = folder / "library" / "tessalytack.db";
  bench::generate_library_with_pages(library, bookmarks, kPages);
  const std::uint64_t library_bytes = fs::file_size(library);
  const std::uint64_t offline_bytes = folder_bytes(library.parent_path() / "offline");

  const SystemClock clock;
  auto start = Clock::now();
  auto written = archive::write_archive(library, {.id = "bench", .name = "bench"}, folder / "staging" / "a.zip", clock);
  const double ours = seconds_since(start);
  if (!written)
    fmt::print("archiving failed: {}\n", archive::pack_error_text(written.error()));
  // This overload of file_size throws when the file is missing, so a failed archiving that left no
  // file ends the run here.
  const std::uint64_t archive_bytes = fs::file_size(folder / "staging" / "a.zip");

  // The floor: a VACUUM INTO copy of the library, then Python's zipfile over the same files.
  start = Clock::now();
  const fs::path floor = folder / "floor";
  fs::create_directories(floor);
  {
    // Reading is enough for the source, since VACUUM INTO writes to the new file. The connection
    // closes with this block, before Python starts.
    auto connection = db::Connection::open(library, db::OpenMode::ReadOnly);
    if (!connection || !db::execute(*connection, "VACUUM INTO ?1", (floor / "tessalytack.db").string()))
      fmt::print("the floor's copy failed\n");
  }
  // A link, so the floor does not pay for a second copy of the pages; Python's zipfile follows it
  // and packs the files behind it.
  fs::create_symlink(library.parent_path() / "offline", floor / "offline");
  // Run from inside the floor's folder so that the entries get names relative to it.
  const std::string command = fmt::format("cd '{}' && /usr/bin/python3 -m zipfile -c '{}' tessalytack.db offline",
                                          floor.string(), (folder / "floor.zip").string());
  if (std::system(command.c_str()) != 0)
    fmt::print("the floor's zipfile failed\n");
  const double floor_time = seconds_since(start);

  // Here the ratio is our time over the floor's, the other way round from the sealing lines, so
  // above 1 is slower. The staged bytes are worked out, not observed: the snapshot is taken to be
  // as large as the library.
  fmt::print("archive of a {:.0f} MB library and {} offline files ({:.0f} MB): {:.2f} s (floor {:.2f} s, {:.2f}x); "
             "archive {:.0f} MB, staged {:.0f} MB (the library snapshot and the archive)\n",
             mb(library_bytes), kPages * 2, mb(offline_bytes), ours, floor_time, ours / floor_time, mb(archive_bytes),
             mb(library_bytes + archive_bytes));
}

} // namespace

int main(int argc, char** argv) {
  // A negative result alone means failure; sodium_init gives 1 when the library was already set
  // up. It has to come before the other libsodium calls.
  if (sodium_init() < 0)
    return 1;
  const std::size_t bookmarks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const fs::path folder = bench::make_bench_folder("archive");
  seal_bench(folder, 20u << 20);
  seal_bench(folder, 200u << 20);
  archive_bench(folder, bookmarks);
  fs::remove_all(folder);
  return 0;
}
