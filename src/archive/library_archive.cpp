/*
 * Derives a readable computer name from the host name, and writes a library archive whose manifest
 * is reduced to its fingerprint.
 */
#include "archive/library_archive.hpp"

#include "archive/write_archive.hpp"
#include "base/trim.hpp"
#include "base/try.hpp"
#include "url/percent_encode.hpp"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace tessalytack::archive {

std::string computer_name_from(std::string_view host_name) {
  // The cut comes before the repair because it can split a UTF-8 sequence; the repair then deals
  // with the torn end.
  constexpr std::size_t kHostNameBytes = 256;
  host_name = host_name.substr(0, std::min(host_name.size(), kHostNameBytes));
  host_name = host_name.substr(0, std::min(host_name.size(), host_name.find('\0')));
  std::string text;
  url::append_utf8_repaired(text, host_name);
  std::string_view name = trim_ascii_space(text);
  // One pass per suffix, in this order: "tack.lan.local" becomes "tack", while "tack.local.lan"
  // keeps its ".local".
  for (const std::string_view suffix : {std::string_view(".local"), std::string_view(".lan")})
    while (name.ends_with(suffix))
      name.remove_suffix(suffix.size());
  return name.empty() ? std::string("Computer") : std::string(name);
}

std::string computer_name() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size()) != 0)
    return computer_name_from({});
  // The whole array is passed, zero bytes included, so a name that fills it without a terminator
  // needs no special case; computer_name_from cuts at the first zero.
  return computer_name_from(std::string_view(host.data(), host.size()));
}

std::expected<std::string, PackError> archive_with_fingerprint(const Computer& computer,
                                                               const std::filesystem::path& library_file,
                                                               const std::filesystem::path& archive,
                                                               const Clock& clock) {
  const Manifest manifest = TRY(write_archive(library_file, computer, archive, clock));
  return manifest_fingerprint(manifest);
}

} // namespace tessalytack::archive
