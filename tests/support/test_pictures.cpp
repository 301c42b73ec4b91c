/*
 * Hands out one shared_ptr from a function-local static, whose initialization is thread-safe.
 */
#include "support/test_pictures.hpp"

namespace tessalytack::testing {

const std::shared_ptr<pictures::PictureBuilds>& test_picture_builds() {
  static auto* builds = new std::shared_ptr<pictures::PictureBuilds>(std::make_shared<pictures::PictureBuilds>());
  return *builds;
}

} // namespace tessalytack::testing
