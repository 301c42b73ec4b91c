// A page's whole decoded document for the reader view, which cannot fetch other sites itself: the
// address vetted, the page read through the guarded page client under the reader limits, one
// short meta refresh followed, the body decoded by its charset. Every failure is a kind of the
// answer. Blocks the calling thread while the io threads read; any thread but an io thread.
#pragma once

#include "net/fetch_limits.hpp"
#include "records/offline_records.hpp"

#include <string_view>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::offline {

// The limits of the program's own reader fetch, kept by its web module: reader_offline_limits,
// unless replaced at start-up, before the first command runs (a driven window's tests admit their
// loopback server).
struct ReaderSettings {
  net::FetchLimits limits = net::reader_offline_limits;
};

// `limits` other than the reader's own are for tests (a loopback filter, a short time-out).
[[nodiscard]] records::ReaderPageOutcome fetch_reader_page(io::Runtime& runtime, std::string_view link,
                                                           const net::FetchLimits& limits = net::reader_offline_limits);

} // namespace tessalytack::offline
