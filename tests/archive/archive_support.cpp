/*
 * Builds what the archive tests work on: converts bytes to and from hex, writes and lists files,
 * and has Python write ZIP files from a JSON job list. python_zips turns the C++ descriptions into
 * that list, puts it and the script beside the first ZIP and runs Python once over both. The
 * script writes each ZIP normally, then patches its bytes in place. Failed checks in put_file and
 * python_zips are fatal gtest assertions, which return from the helper only, so the calling test
 * carries on unless it looks for them.
 */
#include "archive/archive_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace tessalytack::testing {

namespace fs = std::filesystem;

namespace {

// The patches never change the file's length, so the header offsets gathered once in `central`
// hold for all of them. A name patch leaves the length fields alone, so the new name should have
// as many bytes as the old. "alter" flips bit 0x20, turning 'a' (0x61) into 'A' (0x41), and takes
// the CRC-32 over the bytes as stored, which is the content's CRC only if the entry isn't
// deflated.
constexpr const char* kZipScript = R"PY(
import json, struct, sys, zipfile, zlib

def make(job):
    path = job['path']
    with zipfile.ZipFile(path, 'w') as z:
        for m in job['members']:
            info = zipfile.ZipInfo(m['name'], date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if m['deflate'] else zipfile.ZIP_STORED
            info.create_system = 3
            info.external_attr = m['mode'] << 16
            data = bytes.fromhex(m['hex'])
            data += b' ' * max(0, m['pad_to'] - len(data))
            z.writestr(info, data)
    if not job['patches']:
        return
    blob = bytearray(open(path, 'rb').read())
    end = blob.rfind(b'PK\x05\x06')
    count, _, at = struct.unpack_from('<HII', blob, end + 10)
    central = []
    for _ in range(count):
        n, x, c = struct.unpack_from('<HHH', blob, at + 28)
        central.append(at)
        at += 46 + n + x + c
    def local_of(i):
        return struct.unpack_from('<I', blob, central[i] + 42)[0]
    def data_of(i):
        l = local_of(i)
        n, x = struct.unpack_from('<HH', blob, l + 26)
        return l + 30 + n + x
    def set_crc(i, crc):
        struct.pack_into('<I', blob, central[i] + 16, crc)
        struct.pack_into('<I', blob, local_of(i) + 14, crc)
    for p in job['patches']:
        i = p['entry']
        if p['op'] == 'crc':
            set_crc(i, struct.unpack_from('<I', blob, central[i] + 16)[0] ^ 1)
        elif p['op'] == 'size':
            size = struct.unpack_from('<I', blob, central[i] + 24)[0]
            struct.pack_into('<I', blob, central[i] + 24, size + 1)
        elif p['op'] == 'alter':
            d = data_of(i)
            size = struct.unpack_from('<I', blob, central[i] + 20)[0]
            blob[d] ^= 0x20
            set_crc(i, zlib.crc32(bytes(blob[d:d + size])))
        elif p['op'] in ('local_name', 'raw_name'):
            name = bytes.fromhex(p['hex'])
            l = local_of(i)
            blob[l + 30:l + 30 + len(name)] = name
            if p['op'] == 'raw_name':
                blob[central[i] + 46:central[i] + 46 + len(name)] = name
    open(path, 'wb').write(blob)

for job in json.load(open(sys.argv[1])):
    make(job)
)PY";

} // namespace

// Reads two digits a byte, so "666f" gives 0x66 and 0x6f. A lone last digit is dropped, and an
// empty string gives no bytes.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // The high half comes first: 0x4b becomes "4", then "b". Expected values in the tests are
    // lower case to match.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> listing;
  std::error_code error;
  // A missing folder gets its own entry, so it can't be mistaken for an empty one, whose listing
  // is empty.
  if (!fs::exists(folder, error))
    return {"(no folder)"};
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), folder).string();
    if (it->is_directory())
      listing.push_back(relative + "/");
    else {
      std::ifstream in(it->path(), std::ios::binary);
      listing.push_back(relative + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // Directory order is unspecified; sorting lets tests compare whole listings.
  std::ranges::sort(listing);
  return listing;
}

int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A shell ended by a signal gives -1, which
  // no exit code (0 to 255) equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void python_zips(const std::vector<PyZip>& zips) {
  // zips.front() below needs at least one entry.
  if (zips.empty())
    return;
  nlohmann::json jobs = nlohmann::json::array();
  for (const PyZip& zip : zips) {
    nlohmann::json job{
        {"path", zip.path.string()}, {"members", nlohmann::json::array()}, {"patches", nlohmann::json::array()}};
    // Data travels as hex because JSON strings must be UTF-8. Names go as they are, so a name with
    // other bytes has to come from a "raw_name" patch.
    for (const PyMember& member : zip.members)
      job["members"].push_back(
          {{"name", member.name},
           {"hex", to_hex({reinterpret_cast<const std::uint8_t*>(member.data.data()), member.data.size()})},
           {"deflate", member.deflate},
           {"mode", member.mode},
           {"pad_to", member.pad_to}});
    for (const PyPatch& patch : zip.patches)
      job["patches"].push_back({{"op", patch.op}, {"entry", patch.entry}, {"hex", patch.hex}});
    jobs.push_back(std::move(job));
  }
  const fs::path script = zips.front().path.native() + ".py";
  const fs::path spec_file = zips.front().path.native() + ".json";
  put_file(script, kZipScript);
  put_file(spec_file, jobs.dump());
  // The quotes keep paths with spaces whole. Python's warnings, such as the one for duplicate
  // names, are silenced.
  ASSERT_EQ(run_command(std::string(kPython) + " -W ignore '" + script.string() + "' '" + spec_file.string() + "'"), 0);
  fs::remove(script);
  fs::remove(spec_file);
}

} // namespace tessalytack::testing
