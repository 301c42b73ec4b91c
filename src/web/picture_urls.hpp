// The pictures a fetched page names, kept only where the program may load them later. Blocks on
// name resolution, so it belongs on the blocking pool.
#pragma once

#include "net/address_filter.hpp"
#include "records/page_preview.hpp"

namespace tessalytack::web {

// Removes the picture and icon addresses that do not parse, are not public, or name a host
// that does not resolve or has any non-public address: the page chose them, and the program
// will load them later.
void keep_public_picture_urls(records::PagePreview& preview, net::AddressFilter filter);

} // namespace tessalytack::web
