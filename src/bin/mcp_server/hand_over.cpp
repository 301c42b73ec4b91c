#include "bin/mcp_server/hand_over.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tessalytack::mcp_server {

namespace {

// This process's environment without the hand-over variable, so the other program serves and
// does not hand over again.
std::vector<char*> environment_without_variable() {
  const std::string prefix = std::string(kServerVariable) + "=";
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
      kept.push_back(*entry);
  kept.push_back(nullptr);
  return kept;
}

} // namespace

bool same_canonical_path(const std::filesystem::path& first, const std::filesystem::path& second) {
  return std::equal(first.begin(), first.end(), second.begin(), second.end());
}

std::optional<int> hand_over() {
  const char* value = std::getenv(kServerVariable);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  std::error_code failed;
  const auto self = std::filesystem::canonical("/proc/self/exe", failed);
  if (failed)
    return std::nullopt;
  const std::filesystem::path target(value);
  if (!std::filesystem::is_regular_file(target, failed))
    return std::nullopt;
  const auto canonical_target = std::filesystem::canonical(target, failed);
  if (failed || same_canonical_path(self, canonical_target))
    return std::nullopt;

  // Run as the variable names it, not its canonical form; a bare name is looked up on the path.
  std::string program(value);
  char* const arguments[] = {program.data(), nullptr};
  std::vector<char*> environment = environment_without_variable();
  pid_t child = 0;
  if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0)
    return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace tessalytack::mcp_server
