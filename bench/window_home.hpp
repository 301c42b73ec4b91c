// The home of a benchmark that starts the real program: a fresh folder that HOME and the XDG
// folders point into, every outside address of the program pointed at a closed loopback port,
// and a generated library of 100,000 bookmarks where the program looks for its library.
#pragma once

#include <filesystem>
#include <string>

namespace tessalytack::bench {

// Sets this process's environment (which the started program inherits); the folder.
[[nodiscard]] std::filesystem::path make_window_home(const std::string& stem);

} // namespace tessalytack::bench
