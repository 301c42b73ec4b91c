// A saved link's preview from its page: vetted, fetched through the guarded page client under the
// program-wide limit of four preview fetches, decoded, one short meta refresh followed, the
// fields extracted and the picture addresses vetted. Every path answers a usable preview.
// Blocks while it fetches: any thread but the event loop.
#pragma once

#include "library/bookmark_writes.hpp"
#include "web/address_filter.hpp"
#include "web/fetch_slots.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessalytack::web {

enum class PreviewFetchOutcome : std::uint8_t {
  // The guard stopped a request, a redirect or a connection.
  Refused,
  Timeout,
  // Any other fetch failure, or the client could not be built.
  Failed,
  // A 2xx HTML page was read and its preview extracted.
  Page,
  // Not an absolute address, or a host the guard refuses or cannot resolve; nothing was sent.
  Blocked,
  // A non-2xx answer, or one that is not HTML.
  NotPage,
};

struct PreviewSettings {
  // Always is_public_ip in the program.
  AddressFilter address_filter = is_public_ip;
  // Scheme and host of the icon service asked for a site's icon when the page names none; empty
  // when no service is configured, and then no fallback icon is given.
  std::string favicon_service_base{};
  FetchSlots* slots = &preview_fetch_slots();
};

struct PreviewFetchResult {
  library::PagePreview preview;
  PreviewFetchOutcome outcome = PreviewFetchOutcome::Failed;
};

// The domain of the link and, with a service configured, its icon address on that service.
[[nodiscard]] library::PagePreview favicon_service_url(std::string_view link, std::string_view service_base);

[[nodiscard]] PreviewFetchResult fetch_page_metadata(std::string_view link, const PreviewSettings& settings = {});

// The preview alone, with the program's settings.
[[nodiscard]] library::PagePreview fetch_preview(std::string_view link);

} // namespace tessalytack::web
