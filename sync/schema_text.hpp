// The sync engine's part of the library schema: the SQL texts that the library's migrations
// run, each as one batch, at schema steps 10, 11, 13, 14, 15 and 18. Any thread.
#pragma once

#include <string_view>

namespace tessalytack::sync {

// Step 10: the sync tables and columns, then (after the line beginning "-- Capture.") the
// capture and forget triggers of collections, tags, bookmarks and their links.
std::string_view schema10_text();

struct Schema10Parts {
  std::string_view tables;  // up to, not including, the newline before "-- Capture."
  std::string_view capture; // from that newline to the end
};
// Views into schema10_text(); the migration fills position keys between the two.
Schema10Parts schema10_parts();

// Step 11: the bookmarks update trigger again, with reading_at, reading_progress and read_at.
std::string_view schema11_text();
// Step 13: the bookmarks update trigger again, with site_name.
std::string_view schema13_text();
// Step 14: the capture and forget triggers of feeds.
std::string_view schema14_text();
// Step 15: the collections update trigger again, with parent_id.
std::string_view schema15_text();
// The capture triggers of the tag links as step 10 makes them: step 18 makes the links table
// anew and its triggers with it.
std::string_view links_capture_text();

} // namespace tessalytack::sync
