#include "offline/reader_fetch.hpp"

#include "io/runtime.hpp"
#include "html/charset.hpp"
#include "html/meta_refresh.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"

#include <future>
#include <memory>
#include <optional>

namespace tessalytack::offline {
namespace {

records::ReaderPageOutcome outcome_of(const FetchFailure& failure) {
  switch (failure.kind) {
  case FetchFailure::Refused:
    return records::ReaderPageRefused{};
  case FetchFailure::Timeout:
    return records::ReaderPageTimeout{};
  case FetchFailure::Failed:
    break;
  }
  return records::ReaderPageFailed{};
}

PageAnswer read_now(io::Runtime& runtime, const PageClient& client, const url::Url& address) {
  auto answer = std::make_shared<std::promise<PageAnswer>>();
  auto future = answer->get_future();
  client.read_page(runtime.transfers(), address, [answer](PageAnswer read) { answer->set_value(std::move(read)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The transfers closed before the page was read: the program is stopping.
    return std::unexpected(FetchFailure(FetchFailure::Failed, address));
  }
}

// An answer that is not a readable page, told as the reader's kind; none for a 2xx HTML answer.
std::optional<records::ReaderPageOutcome> unreadable(const PageResponse& response) {
  if (response.status < 200 || response.status > 299)
    return records::ReaderPageStatus{.url = response.url.href(), .status = response.status};
  if (!response.is_html)
    return records::ReaderPageNotHtml{.url = response.url.href(), .content_type = response.content_type.value_or("")};
  return std::nullopt;
}

records::ReaderPageHtml page_of(const PageResponse& response, DecodedHtml decoded) {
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

FetchLimits program_limits = reader_offline_limits;

} // namespace

const FetchLimits& program_reader_limits() { return program_limits; }

void replace_program_reader_limits(const FetchLimits& limits) { program_limits = limits; }

records::ReaderPageOutcome fetch_reader_page(io::Runtime& runtime, std::string_view link, const FetchLimits& limits) {
  const auto address = url::Url::parse(link);
  if (!address)
    return records::ReaderPageFailed{};
  if (auto vetted = resolve_public_addresses(*address, limits.address_filter); !vetted)
    return outcome_of(vetted.error());
  auto client = PageClient::build(limits);
  if (!client)
    return records::ReaderPageFailed{};
  PageAnswer first = read_now(runtime, *client, *address);
  if (!first)
    return outcome_of(first.error());
  if (auto other = unreadable(*first))
    return *other;
  DecodedHtml decoded = decode_html(first->body, first->content_type);
  const auto target = follow_meta_refresh(decoded.text, first->url);
  if (!target || target->href() == first->url.href())
    return page_of(*first, std::move(decoded));
  if (!is_public_url(*target, limits.address_filter))
    return records::ReaderPageRefused{};
  PageAnswer second = read_now(runtime, *client, *target);
  if (!second)
    return outcome_of(second.error());
  if (auto other = unreadable(*second))
    return *other;
  return page_of(*second, decode_html(second->body, second->content_type));
}

} // namespace tessalytack::offline
