// The interface assets compiled into the desktop program (generated at build time by embed_assets).
// Constant; any thread.
#pragma once

#include "interface/assets.hpp"

namespace tessalytack::interface {

const AssetTable& embedded_assets();

} // namespace tessalytack::interface
