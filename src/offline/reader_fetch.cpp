#include "offline/reader_fetch.hpp"

#include "html/charset.hpp"
#include "html/meta_refresh.hpp"
#include "io/runtime.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessalytack::offline {
namespace {

records::ReaderPageOutcome outcome_of(const net::FetchFailure& failure) {
  switch (failure.kind) {
  case net::FetchFailure::Refused:
    return records::ReaderPageRefused{};
  case net::FetchFailure::Timeout:
    return records::ReaderPageTimeout{};
  case net::FetchFailure::Failed:
  case net::FetchFailure::Cancelled:
    break;
  }
  return records::ReaderPageFailed{};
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

// Reads the page on the io threads, then hands the answer to `then` back on the blocking pool,
// where the body is decoded. The client is kept until the read ends.
void read_then_decode(io::Runtime& runtime, const std::shared_ptr<const net::PageClient>& client,
                      const url::Url& address, net::PageDone then) {
  client->read_page(
      runtime.transfers(), address, [&runtime, client, then = std::move(then)](net::PageAnswer read) mutable {
        runtime.run_blocking([then = std::move(then), read = std::move(read)]() mutable { then(std::move(read)); });
      });
}

} // namespace

void read_reader_page(io::Runtime& runtime, std::string link, const net::FetchLimits& limits, ReaderPageDone done) {
  // The vetting looks the name up, which blocks.
  runtime.run_blocking([&runtime, link = std::move(link), limits, done = std::move(done)]() mutable {
    const auto address = url::Url::parse(link);
    if (!address)
      return done(records::ReaderPageFailed{});
    if (auto vetted = net::resolve_public_addresses(*address, limits.address_filter); !vetted)
      return done(outcome_of(vetted.error()));
    auto built = net::PageClient::build(limits);
    if (!built)
      return done(records::ReaderPageFailed{});
    auto client = std::make_shared<const net::PageClient>(std::move(*built));
    read_then_decode(
        runtime, client, *address, [&runtime, client, done = std::move(done)](net::PageAnswer first) mutable {
          if (!first)
            return done(outcome_of(first.error()));
          if (auto other = unreadable(*first))
            return done(std::move(*other));
          html::DecodedHtml decoded = html::decode_html(first->body, first->content_type);
          const auto target = html::follow_meta_refresh(decoded.text, first->url);
          if (!target || target->href() == first->url.href())
            return done(page_of(*first, std::move(decoded)));
          if (!net::is_public_url(*target, client->limits().address_filter))
            return done(records::ReaderPageRefused{});
          read_then_decode(runtime, client, *target, [done = std::move(done)](net::PageAnswer second) mutable {
            if (!second)
              return done(outcome_of(second.error()));
            if (auto other = unreadable(*second))
              return done(std::move(*other));
            done(page_of(*second, html::decode_html(second->body, second->content_type)));
          });
        });
  });
}

records::ReaderPageOutcome fetch_reader_page(io::Runtime& runtime, std::string_view link,
                                             const net::FetchLimits& limits) {
  std::promise<records::ReaderPageOutcome> answer;
  auto outcome = answer.get_future();
  read_reader_page(
      runtime, std::string(link), limits,
      [answer = std::move(answer)](records::ReaderPageOutcome read) mutable { answer.set_value(std::move(read)); });
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    // The runtime dropped the read: the program is stopping.
    return records::ReaderPageFailed{};
  }
}

} // namespace tessalytack::offline
