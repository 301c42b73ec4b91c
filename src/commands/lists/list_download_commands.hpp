// How a list reaches the page before it is previewed: downloaded from an https address, with its
// progress and a cancel by ticket, or read from a .tvin file the person opened. Every failure is
// an outcome. Task bodies, except the cancel.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "records/list_records.hpp"
#include "shared_lists/list_download.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tessalytack::commands {

std::expected<records::ListDownloadOutcome, error::CommandError>
download_list(const App& app, std::shared_ptr<shared_lists::ListDownloads> downloads, std::string url,
              std::uint32_t ticket);

std::expected<void, error::CommandError> cancel_list_download(std::shared_ptr<shared_lists::ListDownloads> downloads,
                                                              std::uint32_t ticket);

std::expected<records::ListFileOutcome, error::CommandError> read_list_file(std::string path);

} // namespace tessalytack::commands
