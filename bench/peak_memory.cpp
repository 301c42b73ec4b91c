#include "peak_memory.hpp"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace tessalytack::bench {
namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 when it is not there.
std::uint64_t status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name + ":"))
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

} // namespace

void restart_peak_memory() {
  // "5" resets the peak resident size that VmHWM reports (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::uint64_t peak_memory_bytes() {
  if (const std::uint64_t peak = status_kib("VmHWM"); peak > 0)
    return peak;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

std::uint64_t resident_memory_bytes() { return status_kib("VmRSS"); }

} // namespace tessalytack::bench
