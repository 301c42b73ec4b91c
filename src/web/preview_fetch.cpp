/*
 * Fetches one link's preview as a chain of callbacks. A shared PreviewRead keeps itself alive
 * across each hop between the blocking pool and the io threads, and carries the result, the client
 * and the slot's permit along. The link is vetted before it asks for a slot; then one page is
 * read, and a second one if the first names a refresh target. Failed and successful paths meet in
 * finish(), which gives the slot back, filters the picture addresses and calls the caller's
 * callback, unless the fetch is no longer wanted.
 */
#include "web/preview_fetch.hpp"

#include "html/charset.hpp"
#include "html/html_document.hpp"
#include "html/meta_refresh.hpp"
#include "html/page_metadata.hpp"
#include "metadata/domain.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"

#include "io/runtime.hpp"
#include "io/transfers.hpp"
#include "web/picture_urls.hpp"

#include <optional>

namespace tessalytack::web {

namespace {

// A cancelled fetch counts as Failed. Refusals and timeouts stay apart because the refresh run
// takes a timeout, but not a refusal, as a sign of a lost network.
PreviewFetchOutcome outcome_of(net::FetchFailure failure) {
  switch (failure.kind) {
  case net::FetchFailure::Refused:
    return PreviewFetchOutcome::Refused;
  case net::FetchFailure::Timeout:
    return PreviewFetchOutcome::Timeout;
  case net::FetchFailure::Failed:
  case net::FetchFailure::Cancelled:
    break;
  }
  return PreviewFetchOutcome::Failed;
}

bool is_readable_page(const net::PageResponse& response) {
  return response.status >= 200 && response.status <= 299 && response.is_html;
}

// One preview fetch as it goes from stage to stage: vetted on the blocking pool, its pages read
// on the io threads with a slot held, each page parsed back on the blocking pool.
struct PreviewRead : std::enable_shared_from_this<PreviewRead> {
  PreviewRead(io::Runtime& on, io::Limit& limit, const PreviewSettings& preview_settings, io::Token scope,
              std::string address, PreviewDone finished)
      : runtime(on), slots(limit), settings(preview_settings), token(std::move(scope)), link(std::move(address)),
        done(std::move(finished)) {}

  io::Runtime& runtime;
  io::Limit& slots;
  PreviewSettings settings;
  io::Token token;
  std::string link;
  PreviewDone done;
  PreviewFetchResult result;
  std::optional<net::PageClient> client;
  std::optional<io::Limit::Permit> permit;
  // The first page, kept while the page its meta refresh names is read.
  std::optional<html::HtmlDocument> first;
  std::optional<url::Url> first_url;

  // Asked before each page read and again before the delivery, since the fetcher or the runtime
  // may have ended during a wait.
  [[nodiscard]] bool wanted() const { return runtime.running() && !token.cancelled(); }

  // Blocking pool.
  void vet() {
    // Filled before the first check, so that a link that does not parse still answers with what
    // could be made of it.
    result.preview = favicon_service_url(link, settings.favicon_service_base);
    const auto address = url::Url::parse(link);
    if (!address) {
      result.outcome = PreviewFetchOutcome::Blocked;
      return finish();
    }
    // Done before a slot is asked for, so that a host that is refused or does not resolve never
    // takes one.
    if (const auto vetted = net::resolve_public_addresses(*address, settings.address_filter); !vetted) {
      // A host the guard refuses gets no icon address either: only its domain is told.
      result.preview.favicon_url.reset();
      result.outcome = vetted.error().kind == net::FetchFailure::Failed ? PreviewFetchOutcome::Unresolved
                                                                        : PreviewFetchOutcome::Blocked;
      return finish();
    }
    net::FetchLimits limits = net::bookmark_preview_limits;
    limits.address_filter = settings.address_filter;
    // A client that cannot be built needs no outcome set here: the result starts out as Failed.
    if (auto built = net::PageClient::build(limits))
      client.emplace(std::move(*built));
    else
      return finish();
    // Through the token: the limit belongs to the fetcher, which may be going.
    (void)token.deliver([&] {
      // The callback may run after vet() has returned, so it holds a shared pointer and its own
      // copy of the address. If the fetch is no longer wanted, the permit goes with the object.
      slots.acquire([self = shared_from_this(), address = *address](io::Limit::Permit granted) mutable {
        self->permit.emplace(std::move(granted));
        if (self->wanted())
          self->read(address, &PreviewRead::first_page);
      });
    });
  }

  // Reads `address` on the io threads and hands the answer to `next` on the blocking pool.
  void read(const url::Url& address, void (PreviewRead::*next)(net::PageAnswer)) {
    client->read_page(runtime.transfers(), address, [self = shared_from_this(), next](net::PageAnswer answer) mutable {
      self->runtime.run_blocking(
          [self = std::move(self), next, answer = std::move(answer)]() mutable { ((*self).*next)(std::move(answer)); });
    });
  }

  void first_page(net::PageAnswer response) {
    if (!response) {
      result.outcome = outcome_of(response.error());
      return finish();
    }
    if (!is_readable_page(*response)) {
      result.outcome = PreviewFetchOutcome::NotPage;
      return finish();
    }
    result.outcome = PreviewFetchOutcome::Page;
    const html::DecodedHtml decoded = html::decode_html(response->body, response->content_type);
    html::HtmlDocument document = html::HtmlDocument::parse(decoded.text);
    // A page that refreshes to its own address is a plain reload and is not followed. The outcome
    // is already Page, so a failing second page cannot undo it.
    if (const auto target = html::follow_meta_refresh(document, response->url);
        target && target->href() != response->url.href() && wanted()) {
      first.emplace(std::move(document));
      first_url = std::move(response->url);
      return read(*target, &PreviewRead::refreshed_page);
    }
    html::extract_page_metadata(document, response->url, result.preview);
    finish();
  }

  // Looks for no further refresh, so a chain ends at two pages. If the second cannot be read, the
  // fields come from the first.
  void refreshed_page(net::PageAnswer second) {
    if (second && is_readable_page(*second)) {
      const html::DecodedHtml decoded = html::decode_html(second->body, second->content_type);
      html::extract_page_metadata(decoded.text, second->url, result.preview);
    } else {
      html::extract_page_metadata(*first, *first_url, result.preview);
    }
    finish();
  }

  // Must run once per fetch, as it moves the result out. Fetches that never had a slot end here
  // too; resetting their empty permit does nothing.
  void finish() {
    // Outside the slot: vetting resolves names but reads no page.
    permit.reset();
    if (!wanted())
      return;
    keep_public_picture_urls(result.preview, settings.address_filter);
    token.deliver([this] { done(std::move(result)); });
  }
};

} // namespace

records::PagePreview favicon_service_url(std::string_view link, std::string_view service_base) {
  records::PagePreview preview{.domain = metadata::domain_of_url(link)};
  if (!service_base.empty())
    preview.favicon_url = std::string(service_base) + "/s2/favicons?domain=" + preview.domain + "&sz=128";
  return preview;
}

PreviewFetcher::PreviewFetcher(io::Runtime& runtime, PreviewSettings settings)
    : runtime_(runtime), settings_(std::move(settings)) {}

// Returns without waiting. The queued task owns the read at first, and the later callbacks take
// over.
void PreviewFetcher::fetch(std::string link, PreviewDone done) {
  auto read =
      std::make_shared<PreviewRead>(runtime_, slots_, settings_, scope_.token(), std::move(link), std::move(done));
  runtime_.run_blocking([read] { read->vet(); });
}

} // namespace tessalytack::web
