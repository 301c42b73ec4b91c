// The picture builds of a test program, shared by its tests as the program's pictures module
// shares one among its callers. Made at first use and never destroyed, like the test runtime: a
// build or a gate's time limit a test started may still end on the io threads after the test.
// Any thread.
#pragma once

#include "pictures/picture_fetch.hpp"

#include <memory>

namespace tessalytack::testing {

[[nodiscard]] const std::shared_ptr<pictures::PictureBuilds>& test_picture_builds();

} // namespace tessalytack::testing
