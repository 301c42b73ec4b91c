// Turning a picture address into a cached picture: one build per address however many callers
// ask, downloads admitted through a process-wide gate (8 at once, 2 per host, the page's waiting
// requests first and the newest first), the picture fetched through the network guard, its
// thumbnail made (2 at once) and stored, or a miss recorded. Nothing here holds a thread while it
// waits: the gate, the waits and the downloads are callbacks on the runtime. Any thread.
#pragma once

#include "io/runtime.hpp"
#include "pictures/picture_cache.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::pictures {

using PictureDone = std::move_only_function<void(PictureOutcome)>;

// Joins the address's running build or starts one. Without `wait`, `done` hears Unavailable at
// once and the build goes on; with it, `done` hears the build's outcome, or Unavailable when the
// build got no download slot within `wait`. `done` runs on a thread of the runtime (or the
// caller's), and is dropped unrun when the runtime stops first.
void fetch_picture(io::Runtime& runtime, std::optional<std::chrono::milliseconds> wait,
                   std::shared_ptr<PictureCache> cache, std::string address, PictureKind kind, PictureDone done);

// For each (address, kind) in order, a build without waiting when the cache holds nothing for
// it yet (no picture, no fresh miss). Returns at once.
void refresh_thumbnails(io::Runtime& runtime, std::shared_ptr<PictureCache> cache,
                        std::vector<std::pair<std::string, PictureKind>> pictures);

// A bookmark's image (as a preview) and favicon (as an icon), each when it holds more than white
// space (the text itself is kept as stored). Returns at once.
void refresh_thumbnail(io::Runtime& runtime, std::shared_ptr<PictureCache> cache,
                       const std::optional<std::string>& image_url, const std::optional<std::string>& favicon_url);

} // namespace tessalytack::pictures
