// The answers of the tvimg image scheme, by which the page asks the program for the pictures of
// bookmarks, posts and feeds: a short path names the picture, the cache answers it (building it
// on demand, waiting up to 3 seconds for a download slot), and nothing from the page ever becomes
// a file path. Every answer forbids sniffing and sandboxes the picture, so an SVG can neither run
// nor load anything. Any thread.
#pragma once

#include "io/runtime.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_fetch.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::pictures {

inline constexpr std::string_view picture_scheme = "tvimg";

// b/ID/image, b/ID/icon, p/ID/thumb or f/KEY/icon, percent-encoded as one component (the
// separators as %2F) and with one leading "/"; the query is not read.
[[nodiscard]] std::optional<PictureRequest> parse_picture_request(std::string_view path);

struct PictureAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Decides the answer to the request for `path` and hands it to `done` (on a thread of the
// runtime, or the caller's for an answer known at once); a picture not cached yet is built
// among `builds`. A null cache answers 404.
void answer_picture_request(io::Runtime& runtime, PictureBuilds& builds, std::shared_ptr<PictureCache> cache,
                            std::string path, std::move_only_function<void(PictureAnswer)> done);

} // namespace tessalytack::pictures
