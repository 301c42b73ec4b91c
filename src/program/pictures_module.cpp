/*
 * Shares one cache slot between the command states and the library's opening, which fills it.
 */
#include "program/pictures_module.hpp"

namespace tessalytack::program {

PicturesModule::PicturesModule(commands::States& states) {
  states.provide<pictures::PictureCache>([slot = cache_] { return slot->current(); });
  // Aliasing pointer: whoever holds the sweep request keeps the whole slot alive.
  states.manage(std::shared_ptr<pictures::Wakeup>(cache_, &cache_->sweep_request()));
  states.manage(builds_);
}

void PicturesModule::start(library_open::LibraryOpen& library) { library.open_picture_cache_into(cache_); }

void PicturesModule::stop() { cache_->stop(); }

} // namespace tessalytack::program
