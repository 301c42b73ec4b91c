// The preview refresh and the link check runs as a restore sees them: asked to stop and to forget
// their progress and results, which name rows of the replaced library. The program registers one
// of each; until the preview refresh itself is built there is nothing of it running to stop. Any
// thread.
#pragma once

#include "web/link_check_run.hpp"

namespace tessalytack::commands {

class Refresher {
public:
  virtual ~Refresher() = default;
  virtual void cancel_preview_refresh() {}
};

using Checker = web::Checker;

} // namespace tessalytack::commands
