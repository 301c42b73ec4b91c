// The preview refresh and the link check runs as a restore sees them: asked to stop and to forget
// their progress and results, which name rows of the replaced library. Any thread.
#pragma once

#include "web/link_check_run.hpp"
#include "web/preview_refresh_run.hpp"

namespace tessalytack::commands {

using Refresher = web::Refresher;
using Checker = web::Checker;

} // namespace tessalytack::commands
