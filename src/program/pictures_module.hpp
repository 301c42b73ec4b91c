// The pictures wing of the program: the slot where each opening of the library makes or keeps the
// picture cache, with its sweep loop and sweep request, and the builds every picture download
// shares. Registered for the commands and handed to the image scheme as the runtime is.
// Made, started and stopped by the program on the main thread; what it owns is any thread.
#pragma once

#include "commands/states.hpp"
#include "library_open/library_open.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_fetch.hpp"

#include <memory>

namespace tessalytack::program {

class PicturesModule {
public:
  // Registers the cache (null until the first successful open made it; picture requests answer
  // 404 until then, and the same cache serves the rest of the run), its sweep request and the
  // builds.
  explicit PicturesModule(commands::States& states);
  PicturesModule(const PicturesModule&) = delete;
  PicturesModule& operator=(const PicturesModule&) = delete;

  // From now on each successful open of `library` makes or keeps the cache, and a purge in it
  // asks for a sweep. Before the opening's first spawn().
  void start(library_open::LibraryOpen& library);
  // Ends the sweep loop and waits for it; a sweep under way stops after its subfolder at hand.
  void stop();

  // Valid while the module is, which is past the runtime's stop.
  [[nodiscard]] pictures::PictureBuilds& builds() { return *builds_; }

private:
  const std::shared_ptr<pictures::PictureCacheSlot> cache_ = std::make_shared<pictures::PictureCacheSlot>();
  const std::shared_ptr<pictures::PictureBuilds> builds_ = std::make_shared<pictures::PictureBuilds>();
};

} // namespace tessalytack::program
