// A saved link's preview from its page: vetted, fetched through the guarded page client under the
// fetcher's limit of four preview fetches at once, decoded, one short meta refresh followed, the
// fields extracted and the picture addresses vetted. Every path answers a usable preview. The
// pages are read on the io threads; name look-ups and parsing run on the blocking pool, and no
// thread is held while a fetch waits for its turn or for the network. Any thread.
#pragma once

#include "io/limit.hpp"
#include "io/scope.hpp"
#include "net/address_filter.hpp"
#include "records/page_preview.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::web {

enum class PreviewFetchOutcome : std::uint8_t {
  // The guard stopped a request, a redirect or a connection.
  Refused,
  Timeout,
  // Any other fetch failure, or the client could not be built.
  Failed,
  // A 2xx HTML page was read and its preview extracted.
  Page,
  // Not an absolute address, or a host the guard refuses; nothing was sent.
  Blocked,
  // A non-2xx answer, or one that is not HTML.
  NotPage,
  // The host name did not resolve; nothing was sent. Offline, every name fails so.
  Unresolved,
};

struct PreviewSettings {
  // Always is_public_ip in the program.
  net::AddressFilter address_filter = net::is_public_ip;
  // Scheme and host of the icon service asked for a site's icon when the page names none; empty
  // when no service is configured, and then no fallback icon is given.
  std::string favicon_service_base{};
};

struct PreviewFetchResult {
  records::PagePreview preview;
  PreviewFetchOutcome outcome = PreviewFetchOutcome::Failed;
};

// The domain of the link and, with a service configured, its icon address on that service.
[[nodiscard]] records::PagePreview favicon_service_url(std::string_view link, std::string_view service_base);

using PreviewDone = std::move_only_function<void(PreviewFetchResult)>;

// The program has one, so that its limit holds for every caller.
class PreviewFetcher {
public:
  explicit PreviewFetcher(io::Runtime& runtime, PreviewSettings settings = {});
  // Waits for a result being delivered; none is delivered afterwards.
  ~PreviewFetcher() = default;
  PreviewFetcher(const PreviewFetcher&) = delete;
  PreviewFetcher& operator=(const PreviewFetcher&) = delete;

  // Fetches the link's preview and hands it to `done` on the blocking pool; never once the
  // fetcher or the runtime has ended.
  void fetch(std::string link, PreviewDone done);

  // Fetches reading their pages now, for tests of the limit.
  [[nodiscard]] std::uint32_t in_use() const { return slots_.in_use(); }

private:
  io::Runtime& runtime_;
  PreviewSettings settings_;
  io::Limit slots_{4};
  // Last, so that it closes first.
  io::Scope scope_;
};

} // namespace tessalytack::web
