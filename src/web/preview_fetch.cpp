#include "web/preview_fetch.hpp"

#include "metadata/domain.hpp"
#include "web/charset.hpp"
#include "web/html_document.hpp"
#include "web/meta_refresh.hpp"
#include "web/network_guard.hpp"
#include "web/page_client.hpp"
#include "web/page_metadata.hpp"

#include <optional>

namespace tessalytack::web {

namespace {

PreviewFetchOutcome outcome_of(FetchFailure failure) {
  switch (failure) {
  case FetchFailure::Refused:
    return PreviewFetchOutcome::Refused;
  case FetchFailure::Timeout:
    return PreviewFetchOutcome::Timeout;
  case FetchFailure::Failed:
    break;
  }
  return PreviewFetchOutcome::Failed;
}

bool is_readable_page(const PageResponse& response) {
  return response.status >= 200 && response.status <= 299 && response.is_html;
}

// Reads the page (and the page its meta refresh names) and fills the preview from it; the
// caller holds a fetch slot throughout.
PreviewFetchOutcome read_page_into(const PageClient& client, const url::Url& link, library::PagePreview& preview) {
  const auto response = client.read_page_response(link);
  if (!response)
    return outcome_of(response.error());
  if (!is_readable_page(*response))
    return PreviewFetchOutcome::NotPage;
  const DecodedHtml decoded = decode_html(response->body, response->content_type);
  const HtmlDocument document = HtmlDocument::parse(decoded.text);
  if (const auto target = follow_meta_refresh(document, response->url);
      target && target->href() != response->url.href()) {
    if (const auto second = client.read_page_response(*target); second && is_readable_page(*second)) {
      const DecodedHtml second_decoded = decode_html(second->body, second->content_type);
      extract_page_metadata(second_decoded.text, second->url, preview);
      return PreviewFetchOutcome::Page;
    }
  }
  extract_page_metadata(document, response->url, preview);
  return PreviewFetchOutcome::Page;
}

} // namespace

library::PagePreview favicon_service_url(std::string_view link, std::string_view service_base) {
  library::PagePreview preview{.domain = metadata::domain_of_url(link)};
  if (!service_base.empty())
    preview.favicon_url = std::string(service_base) + "/s2/favicons?domain=" + preview.domain + "&sz=128";
  return preview;
}

PreviewFetchResult fetch_page_metadata(std::string_view link, const PreviewSettings& settings) {
  PreviewFetchResult result{.preview = favicon_service_url(link, settings.favicon_service_base)};
  const auto address = url::Url::parse(link);
  if (!address) {
    result.outcome = PreviewFetchOutcome::Blocked;
  } else if (!resolve_public_addresses(*address, settings.address_filter)) {
    // A host the guard refuses gets no icon address either: only its domain is told.
    result.preview.favicon_url.reset();
    result.outcome = PreviewFetchOutcome::Blocked;
  } else {
    FetchLimits limits = bookmark_preview_limits;
    limits.address_filter = settings.address_filter;
    const FetchSlots::Permit permit = settings.slots->acquire();
    const auto client = PageClient::build(limits);
    result.outcome = client ? read_page_into(*client, *address, result.preview) : PreviewFetchOutcome::Failed;
  }
  // Outside the slot: vetting resolves names but reads no page.
  keep_public_picture_urls(result.preview, settings.address_filter);
  return result;
}

library::PagePreview fetch_preview(std::string_view link) { return fetch_page_metadata(link).preview; }

} // namespace tessalytack::web
