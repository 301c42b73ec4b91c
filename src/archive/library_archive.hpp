// What a backup destination calls to archive the library: the archive with its content
// fingerprint, and this computer's name for the archive's computer record. Blocking: a
// blocking thread or the blocking pool.
#pragma once

#include "archive/manifest.hpp"
#include "archive/pack_error.hpp"
#include "base/clock.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::archive {

// This computer's name, as archives and the sync devices show it: the host name's first 256
// bytes up to a zero byte, read as UTF-8 (invalid bytes as U+FFFD), trimmed, without every
// trailing ".local" and then every trailing ".lan" (both as written, case and all); "Computer"
// when that leaves nothing.
[[nodiscard]] std::string computer_name();
[[nodiscard]] std::string computer_name_from(std::string_view host_name);

// Writes the archive (`write_archive`) and answers `manifest_fingerprint` of its manifest.
[[nodiscard]] std::expected<std::string, PackError> archive_with_fingerprint(const Computer& computer,
                                                                             const std::filesystem::path& library_file,
                                                                             const std::filesystem::path& archive,
                                                                             const Clock& clock);

} // namespace tessalytack::archive
