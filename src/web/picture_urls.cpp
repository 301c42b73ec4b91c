/*
 * Tests the two addresses of a preview separately, so a refused icon is cleared without costing
 * the page its picture.
 */
#include "web/picture_urls.hpp"

#include "net/network_guard.hpp"

namespace tessalytack::web {

void keep_public_picture_urls(records::PagePreview& preview, net::AddressFilter filter) {
  for (auto* field : {&preview.image_url, &preview.favicon_url})
    if (*field && !net::is_public_picture_url(**field, filter))
      field->reset();
}

} // namespace tessalytack::web
