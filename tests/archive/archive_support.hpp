// Shared pieces of the archive suites: a fixed random source for known answers, small file
// helpers, and ZIP files made by Python's zipfile with byte patches, for archives our own writer
// would never make. Test thread only.
#pragma once

#include "archive/random_source.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::testing {

// Counts up from `first`, one byte after another, across every fill.
class FixedRandom final : public archive::RandomSource {
public:
  explicit FixedRandom(std::uint8_t first = 0) : next_(first) {}
  void fill(std::span<std::uint8_t> bytes) override {
    for (std::uint8_t& byte : bytes)
      byte = next_++;
  }

private:
  std::uint8_t next_;
};

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Writes the bytes, making the folders above first.
void put_file(const std::filesystem::path& path, std::string_view bytes);
// Every file below the folder with its bytes, by relative path; folders as "path/".
std::vector<std::string> folder_listing(const std::filesystem::path& folder);

// The system's Python, whose zipfile the tests check against (a version manager's shim in
// front of it costs a second a run).
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a shell command; its exit status.
int run_command(const std::string& command);

struct PyMember {
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint32_t mode = 0100644;
  // Pads the data with spaces to this length.
  std::size_t pad_to = 0;
};

// Changes made to the file after Python wrote it, by entry index:
// "crc" (CRC-32 in both headers, xored with 1), "size" (declared size in the central directory
// plus one), "alter" (first data byte of a stored entry changed and its CRC-32 made to match),
// "local_name" (the local header's name bytes become `hex`), "raw_name" (the name bytes in both
// headers become `hex`).
struct PyPatch {
  std::string op;
  int entry = 0;
  std::string hex{};
};

struct PyZip {
  std::filesystem::path path;
  std::vector<PyMember> members;
  std::vector<PyPatch> patches{};
};

// Makes every ZIP in one run of Python.
void python_zips(const std::vector<PyZip>& zips);
inline void python_zip(const std::filesystem::path& path, const std::vector<PyMember>& members,
                       const std::vector<PyPatch>& patches = {}) {
  python_zips({PyZip{path, members, patches}});
}

} // namespace tessalytack::testing
