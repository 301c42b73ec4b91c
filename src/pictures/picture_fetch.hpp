// Turning a picture address into a cached picture: one build per address however many callers
// ask, downloads admitted through the builds' one gate (8 at once, 2 per host, the page's waiting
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

// What the picture builds of one program share: the download gate, the thumbnail slots, the
// builds in flight and the order the requests came in. The program's pictures module owns one,
// a test program another. It must stay until the runtime has stopped, since builds under way and
// the gate's time limits on the io threads refer to it. Any thread.
class PictureBuilds {
public:
  PictureBuilds();
  ~PictureBuilds();
  PictureBuilds(const PictureBuilds&) = delete;
  PictureBuilds& operator=(const PictureBuilds&) = delete;

  // Defined beside the builds, the only ones that read it.
  struct Shared;
  [[nodiscard]] Shared& shared() { return *shared_; }

private:
  const std::unique_ptr<Shared> shared_;
};

// Joins the address's running build or starts one. Without `wait`, `done` hears Unavailable at
// once and the build goes on; with it, `done` hears the build's outcome, or Unavailable when the
// build got no download slot within `wait`. `done` runs on a thread of the runtime (or the
// caller's), and is dropped unrun when the runtime stops first.
void fetch_picture(io::Runtime& runtime, PictureBuilds& builds, std::optional<std::chrono::milliseconds> wait,
                   std::shared_ptr<PictureCache> cache, std::string address, PictureKind kind, PictureDone done);

// For each (address, kind) in order, a build without waiting when the cache holds nothing for
// it yet (no picture, no fresh miss). Returns at once.
void refresh_thumbnails(io::Runtime& runtime, PictureBuilds& builds, std::shared_ptr<PictureCache> cache,
                        std::vector<std::pair<std::string, PictureKind>> pictures);

// A bookmark's image (as a preview) and favicon (as an icon), each when it holds more than white
// space (the text itself is kept as stored); nothing without a cache or builds. Returns at once.
void refresh_thumbnail(io::Runtime& runtime, PictureBuilds* builds, std::shared_ptr<PictureCache> cache,
                       const std::optional<std::string>& image_url, const std::optional<std::string>& favicon_url);

} // namespace tessalytack::pictures
