// The error records with which the backup destinations answer a failed sealing, opening or key
// file. Plain values; any thread.
#pragma once

#include "archive/seal_error.hpp"
#include "error/command_error.hpp"

namespace tessalytack::error {

// The error's text as the message; a wrong passphrase, another key and a damaged archive or key
// file carry the detail the page branches on.
[[nodiscard]] CommandError seal_error_record(const archive::SealError& error);

} // namespace tessalytack::error
