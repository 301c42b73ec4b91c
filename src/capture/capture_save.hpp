// The one save of a link that comes in from outside the library's own editing screens: a capture
// from the browser extension, the page's add dialog, an assistant's tool and the share queue. Each
// save checks the address, restores a link that lies in the trash instead of saving it twice, may
// put it on the reading list, and keeps a receipt so that a repeated request changes nothing.
// Blocking pool only, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "error/command_error.hpp"
#include "error/sqlite_error.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library/bookmarks/web_link.hpp"
#include "records/library.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::capture {

inline constexpr std::size_t kMaxRequestIdBytes = 128;

struct CaptureRequest {
  // As the caller got it; surrounding white space is dropped.
  std::string url{};
  // Empty or only white space counts as none: the address is the title then.
  std::optional<std::string> title{};
  // For a new bookmark only.
  std::optional<std::int64_t> collection_id{};
  std::optional<std::vector<std::string>> tags{};
  // The caller's name for this request, 1 to 128 bytes: a second request with the same name and
  // address answers the first one's result and writes nothing.
  std::optional<std::string> request_id{};
  // Put the link on the reading list.
  bool reading = false;
  // What the add dialog already read of the page, for a new bookmark only: a blank description is
  // none, and a picture address counts only when it is a web link.
  std::optional<std::string> description{};
  std::optional<std::string> image_url{};
};

inline constexpr std::string_view kOutcomeCreated = "created";
inline constexpr std::string_view kOutcomeExisting = "existing";

struct CaptureOutcome {
  // As it is after the save; none only when a receipt names a bookmark deleted for good since.
  std::optional<records::Bookmark> bookmark;
  // kOutcomeCreated or kOutcomeExisting; a repeated request answers its receipt's.
  std::string outcome;
  std::int64_t bookmark_id = 0;
  // A new row was inserted.
  bool created = false;
  // The bookmark was taken back out of the trash (never together with `created`).
  bool restored = false;
  // The request asked for the reading list and the bookmark is on it.
  bool reading = false;
  // This save put the bookmark on the reading list.
  bool reading_changed = false;
};

// {message, word, status, code, detail}: what a capture answer carries and what a command makes
// its error record of.
using CaptureError = error::CaptureFailure;

// The error record of a failed save, for the commands that save through here.
[[nodiscard]] error::CommandError command_error_from_capture(const CaptureError& error);

// The accepted address (the library's web-link check), or its refusal as a capture failure.
[[nodiscard]] std::expected<std::string, CaptureError> check_capture_link(std::string_view text);

// The save inside the caller's open transaction; it never commits, and after a failure the caller
// rolls back.
[[nodiscard]] std::expected<CaptureOutcome, CaptureError>
save_link_in_transaction(db::Connection& connection, const CaptureRequest& request, library::BookmarkSource source);

// The save in a transaction of its own.
[[nodiscard]] std::expected<CaptureOutcome, CaptureError>
save_captured_link(db::Connection& connection, const CaptureRequest& request, library::BookmarkSource source);

// An assistant's save: source "mcp", no collection, tags, request id or reading list; a bookmark
// new to the library records the assistant's client name as its `source_name`, an existing or
// restored one keeps its own.
[[nodiscard]] std::expected<CaptureOutcome, CaptureError> save_mcp_link(db::Connection& connection,
                                                                        std::string_view url,
                                                                        std::optional<std::string_view> title,
                                                                        std::string_view source_name);

// The outcome of a link another path saved as new (a feed item), for the announcement.
[[nodiscard]] CaptureOutcome created_outcome(records::Bookmark bookmark);

} // namespace tessalytack::capture
