#include "offline/reader_fetch.hpp"

#include "html/charset.hpp"
#include "html/meta_refresh.hpp"
#include "io/runtime.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"

#include <future>
#include <memory>
#include <optional>

namespace tessalytack::offline {
namespace {

records::ReaderPageOutcome outcome_of(const net::FetchFailure& failure) {
  switch (failure.kind) {
  case net::FetchFailure::Refused:
    return records::ReaderPageRefused{};
  case net::FetchFailure::Timeout:
    return records::ReaderPageTimeout{};
  case net::FetchFailure::Failed:
    break;
  }
  return records::ReaderPageFailed{};
}

net::PageAnswer read_now(io::Runtime& runtime, const net::PageClient& client, const url::Url& address) {
  auto answer = std::make_shared<std::promise<net::PageAnswer>>();
  auto future = answer->get_future();
  client.read_page(runtime.transfers(), address,
                   [answer](net::PageAnswer read) { answer->set_value(std::move(read)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The transfers closed before the page was read: the program is stopping.
    return std::unexpected(net::FetchFailure(net::FetchFailure::Failed, address));
  }
}

// An answer that is not a readable page, told as the reader's kind; none for a 2xx HTML answer.
std::optional<records::ReaderPageOutcome> unreadable(const net::PageResponse& response) {
  if (response.status < 200 || response.status > 299)
    return records::ReaderPageStatus{.url = response.url.href(), .status = response.status};
  if (!response.is_html)
    return records::ReaderPageNotHtml{.url = response.url.href(), .content_type = response.content_type.value_or("")};
  return std::nullopt;
}

records::ReaderPageHtml page_of(const net::PageResponse& response, html::DecodedHtml decoded) {
  return records::ReaderPageHtml{
      .url = response.url.href(),
      .status = response.status,
      .charset = std::string(decoded.encoding.name()),
      .html = std::move(decoded.text),
      // A body that broke off part-way is as incomplete as one cut at the cap, and must not be
      // shown as the whole page.
      .truncated = response.truncated || response.broke_off.has_value(),
  };
}

} // namespace

records::ReaderPageOutcome fetch_reader_page(io::Runtime& runtime, std::string_view link,
                                             const net::FetchLimits& limits) {
  const auto address = url::Url::parse(link);
  if (!address)
    return records::ReaderPageFailed{};
  if (auto vetted = net::resolve_public_addresses(*address, limits.address_filter); !vetted)
    return outcome_of(vetted.error());
  auto client = net::PageClient::build(limits);
  if (!client)
    return records::ReaderPageFailed{};
  net::PageAnswer first = read_now(runtime, *client, *address);
  if (!first)
    return outcome_of(first.error());
  if (auto other = unreadable(*first))
    return *other;
  html::DecodedHtml decoded = html::decode_html(first->body, first->content_type);
  const auto target = html::follow_meta_refresh(decoded.text, first->url);
  if (!target || target->href() == first->url.href())
    return page_of(*first, std::move(decoded));
  if (!net::is_public_url(*target, limits.address_filter))
    return records::ReaderPageRefused{};
  net::PageAnswer second = read_now(runtime, *client, *target);
  if (!second)
    return outcome_of(second.error());
  if (auto other = unreadable(*second))
    return *other;
  return page_of(*second, html::decode_html(second->body, second->content_type));
}

} // namespace tessalytack::offline
