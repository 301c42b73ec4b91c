#include "archive/library_archive.hpp"

#include "archive/write_archive.hpp"
#include "base/try.hpp"

#include <array>
#include <unistd.h>

namespace tessalytack::archive {

std::string computer_name_from(std::string_view host_name) {
  for (const std::string_view suffix : {".local", ".lan"})
    if (host_name.ends_with(suffix)) {
      host_name.remove_suffix(suffix.size());
      break;
    }
  return host_name.empty() ? std::string("Computer") : std::string(host_name);
}

std::string computer_name() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0)
    return computer_name_from({});
  return computer_name_from(host.data());
}

std::expected<std::string, PackError> archive_with_fingerprint(const Computer& computer,
                                                               const std::filesystem::path& library_file,
                                                               const std::filesystem::path& archive,
                                                               const Clock& clock) {
  const Manifest manifest = TRY(write_archive(library_file, computer, archive, clock));
  return manifest_fingerprint(manifest);
}

} // namespace tessalytack::archive
