// The image scheme tvimg://localhost/: the picture cache's answers handed to the web view. Main
// thread only.
#pragma once

#include "commands/states.hpp"
#include "io/runtime.hpp"
#include "pictures/picture_fetch.hpp"

#include <webkit2/webkit2.h>

namespace tessalytack::desktop {

// Registers the scheme on the context as secure. Each request looks up the picture cache among
// the states (404 until the library's opening made it), builds a missing picture among `builds`
// and is answered on the main thread once its answer is known, off the main thread. The states,
// the builds and the runtime must outlive the context.
void register_picture_scheme(WebKitWebContext* context, commands::States& states, pictures::PictureBuilds& builds,
                             io::Runtime& runtime);

} // namespace tessalytack::desktop
