// A page's whole decoded document for the reader view, which cannot fetch other sites itself: the
// address vetted, the page read through the guarded page client under the reader limits, one
// short meta refresh followed, the body decoded by its charset. Every failure is a kind of the
// answer. Any thread.
#pragma once

#include "net/fetch_limits.hpp"
#include "records/offline_records.hpp"

#include <functional>
#include <string>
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

using ReaderPageDone = std::move_only_function<void(records::ReaderPageOutcome)>;

// Reads the page with no thread waiting for it: the address vetted and each body decoded on the
// blocking pool, the page read on the io threads. `done` gets the outcome on a thread of the
// runtime, or is destroyed uncalled when the runtime stops first.
void read_reader_page(io::Runtime& runtime, std::string link, const net::FetchLimits& limits, ReaderPageDone done);

// The same, waited for on the calling thread, which must be neither an io thread nor one of the
// blocking pool; a read the stopping runtime dropped answers as failed. `limits` other than the
// reader's own are for tests (a loopback filter, a short time-out).
[[nodiscard]] records::ReaderPageOutcome fetch_reader_page(io::Runtime& runtime, std::string_view link,
                                                           const net::FetchLimits& limits = net::reader_offline_limits);

} // namespace tessalytack::offline
