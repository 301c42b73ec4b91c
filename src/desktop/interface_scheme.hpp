// The interface scheme tack://localhost/: the embedded assets served from memory to the web view.
// Main thread only.
#pragma once

#include "interface/app_context.hpp"
#include "interface/assets.hpp"

#include <webkit2/webkit2.h>

namespace tessalytack::desktop {

// Registers the scheme on the context as secure and CORS-enabled and answers its requests from
// the table. The table and the policy must outlive the context.
void register_interface_scheme(WebKitWebContext* context, const interface::AssetTable& table,
                               const std::vector<interface::CspDirective>& policy);

} // namespace tessalytack::desktop
