// Library files for the library-state tests: libraries at a given schema, databases of other
// kinds, a damaged index, and another process holding a file locked. Test thread only.
#pragma once

#include "db/connection.hpp"
#include "library_state/open_library.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::testing {

// The program's open steps, brought only to `target` and dated at a fixed time
// (2026-12-15 06:00:00 UTC).
library_state::OpenSteps steps_to(int target);

// A library made by the open sequence and left at `version`; above the current schema the
// header's version is raised afterwards.
void make_library(const std::filesystem::path& file, int version);

// A SQLite file with the given header values after running `sql`.
void make_database(const std::filesystem::path& file, std::int64_t application_id, std::int64_t user_version,
                   std::string_view sql);

// A file of an earlier build (application id 0, version 1, a bookmarks table) whose last rows
// are only in its "-wal", which is copied beside it together with its "-shm".
void make_earlier_build_with_wal(const std::filesystem::path& file);

// Overwrites the root page of one of the library's bookmark indexes with garbage; the pages
// that the header reads and the schema queries touch stay sound.
void damage_an_index(const std::filesystem::path& file);

// An existing file, read-write, with the library's SQL functions that its triggers call.
db::Connection open_plain(const std::filesystem::path& file);
std::int64_t user_version(const std::filesystem::path& file);

// Tags as another program might write them straight into the file, linked to two bookmarks:
// capitals, stray and doubled spaces, three names that fold into one, an empty name and one of
// only white space, and a name already in form.
void write_unclean_tags(const std::filesystem::path& file);
// What write_unclean_tags leaves once the names are put in form: "uid name bookmarks" by uid.
std::vector<std::string> cleaned_unclean_tags();
std::vector<std::string> tag_rows(db::Connection& connection);

// Runs `work` while another process holds "BEGIN EXCLUSIVE" on `file` in rollback-journal mode.
void while_locked_by_another_process(const std::filesystem::path& file, const std::function<void()>& work);

} // namespace tessalytack::testing
