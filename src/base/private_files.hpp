// Files and folders that only their owner may read: the library holds the capture token and the
// person's data, so the library's folder, the library and its copies are kept from other users
// whatever the umask. Any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace tessalytack {

// Creates the folder and every missing folder above it with mode 0700; folders that exist keep
// their mode. Empty when they all exist afterwards.
[[nodiscard]] std::error_code create_private_folders(const std::filesystem::path& folder);

// Creates an empty file with mode 0600; an existing file is a failure (EEXIST).
[[nodiscard]] std::error_code create_private_file(const std::filesystem::path& file);

// Takes the group's and others' permissions off an existing file; a missing file or a file of
// another owner is left as it is.
void keep_file_private(const std::filesystem::path& file);

} // namespace tessalytack
