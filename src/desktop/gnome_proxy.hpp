// What GNOME's settings say of a proxy, for the feedback's advice when the service cannot be
// reached. Any thread; reads the settings anew at every call.
#pragma once

namespace tessalytack::desktop {

// GNOME's proxy mode is other than "none"; false where the schema is not installed.
[[nodiscard]] bool gnome_proxy_set();

} // namespace tessalytack::desktop
