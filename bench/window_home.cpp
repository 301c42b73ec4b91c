/*
 * Points the environment at a fresh folder first and generates the library second, because the
 * library's path is looked up only once those variables are set.
 */
#include "window_home.hpp"

#include "library_generator.hpp"
#include "library_state/paths.hpp"

#include "base/try.hpp"

#include <cstdlib>
#include <utility>

namespace tessalytack::bench {

std::filesystem::path make_window_home(const std::string& stem) {
  const std::filesystem::path folder = make_bench_folder(stem);
  for (const auto& [variable, sub] :
       {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
        std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
    std::filesystem::create_directories(folder / sub);
    // The final 1 replaces a value already set, so the user's real HOME gives way to the bench
    // folder.
    setenv(variable, (folder / sub).c_str(), 1);
  }
  // Nothing the program starts may reach past this machine.
  for (const char* variable :
       {"TESSALYTACK_FAVICON_SERVICE", "TESSALYTACK_SITE_BASE", "TESSALYTACK_UPDATE_HOST", "TESSALYTACK_FEEDBACK_HOST"})
    setenv(variable, "http://127.0.0.1:9", 1);
  const std::filesystem::path library_file = library_state::library_paths().library_file;
  std::filesystem::create_directories(library_file.parent_path());
  db::Connection connection = generate_library(library_file);
  // Moves the write-ahead log's pages into the main file and cuts the log to zero bytes.
  MUST(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  return folder;
}

} // namespace tessalytack::bench
