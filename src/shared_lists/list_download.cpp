#include "shared_lists/list_download.hpp"

#include "io/transfers.hpp"
#include "shared_lists/list_format.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"
#include "values/white_space.hpp"
#include "net/fetch_settings.hpp"
#include "net/network_guard.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <system_error>

namespace tessalytack::shared_lists {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the waiting caller and the transfer's callbacks on the io threads share.
struct Download : std::enable_shared_from_this<Download> {
  Download(io::Transfers& runner, const ListClient& settings, url::Url address, BodyProgress report)
      : transfers(runner), client(settings), current(std::move(address)), progress(std::move(report)),
        deadline(Clock::now() + client.limits.total_timeout) {}

  io::Transfers& transfers;
  ListClient client;
  url::Url current;
  BodyProgress progress;
  Clock::time_point deadline;
  net::EasyHandle easy{curl_easy_init()};
  net::HeaderList headers;
  std::string address_text;
  std::uint64_t requests = 0;
  net::ConnectionGuard guard;
  std::string body;
  std::optional<std::uint64_t> total;
  bool wanted = false;
  // The transfer was ended here because its body was not wanted.
  bool body_refused = false;
  // Set by a callback that ended the transfer itself: the outcome it chose.
  std::optional<records::ListDownloadOutcome> stopped_with;
  std::atomic<bool> abandoned{false};

  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by mutex.
  std::optional<records::ListDownloadOutcome> outcome;

  void finish(records::ListDownloadOutcome answer) {
    {
      const std::lock_guard lock(mutex);
      if (!outcome)
        outcome = std::move(answer);
    }
    ended.notify_all();
  }

  void next_hop() {
    if (requests > client.limits.max_redirects)
      return finish(records::ListTooManyRedirects{});
    ++requests;
    if (current.scheme() != "https")
      return finish(records::ListNotHttps{});
    if (!current.username().empty() || !current.password().empty() ||
        !net::is_public_url(current, client.limits.address_filter))
      return finish(records::ListRefused{});
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finish(records::ListTimeout{});
    guard = net::ConnectionGuard{};
    body.clear();
    total.reset();
    wanted = false;
    body_refused = false;
    CURL* handle = easy.get();
    curl_easy_reset(handle);
    address_text = current.href_without_fragment();
    net::set_document_get(handle, client.limits, guard, remaining,
                          {.address = address_text,
                           .user_agent = client.user_agent,
                           .headers = headers.get(),
                           .trusted_roots = client.trusted_roots});
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body_chunk);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, still_wanted);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    transfers.start(handle, [self = shared_from_this()](CURLcode code) { self->hop_ended(code); });
  }

  // At the end of a response's headers: a declared body too long is refused before it is read.
  static size_t header_line(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<Download*>(user);
    const std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n")
      return size * count;
    const long status = net::response_status(download.easy.get());
    if (download.abandoned || !net::is_success(status))
      return size * count;
    download.wanted = true;
    curl_off_t length = -1;
    if (!net::response_header(download.easy.get(), "Content-Encoding") &&
        curl_easy_getinfo(download.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      download.total = static_cast<std::uint64_t>(length);
    if (download.total && *download.total > download.client.limits.max_body_bytes) {
      download.stopped_with = records::ListTooBig{};
      return 0;
    }
    if (download.progress)
      download.progress(0, download.total);
    return size * count;
  }

  static size_t body_chunk(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<Download*>(user);
    if (download.abandoned) {
      download.stopped_with = records::ListUnreachable{};
      return 0;
    }
    // The body of a redirect or an error answer is not read.
    if (!download.wanted) {
      download.body_refused = true;
      return 0;
    }
    const std::string_view chunk(data, size * count);
    if (download.body.size() + chunk.size() > download.client.limits.max_body_bytes) {
      download.stopped_with = records::ListTooBig{};
      return 0;
    }
    download.body.append(chunk);
    if (download.progress && !download.abandoned)
      download.progress(download.body.size(), download.total);
    return chunk.size();
  }

  static int still_wanted(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download*>(user)->abandoned ? 1 : 0;
  }

  void hop_ended(CURLcode code) {
    if (stopped_with)
      return finish(std::move(*stopped_with));
    if (code != CURLE_OK && !body_refused) {
      switch (net::classify_fetch_error(code, guard)) {
      case net::FetchFailure::Timeout:
        return finish(records::ListTimeout{});
      case net::FetchFailure::Refused:
        return finish(records::ListRefused{});
      default:
        return finish(records::ListUnreachable{});
      }
    }
    CURL* handle = easy.get();
    const long status = net::response_status(handle);
    if (status >= 300 && status <= 399) {
      const auto location = net::response_header(handle, "Location");
      if (!location)
        return finish(records::ListUnreachable{});
      auto target = url::Url::parse(values::trim_white_space(*location), &current);
      if (!target)
        return finish(records::ListUnreachable{});
      current = std::move(*target);
      return next_hop();
    }
    if (!net::is_success(status))
      return finish(records::ListStatus{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L))});
    finish(records::ListDownloaded{std::move(body), current.href()});
  }
};

bool has_list_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return extension == ".tvin";
}

} // namespace

void CancelSignal::signal() { signalled_ = true; }

std::shared_ptr<CancelSignal> ListDownloads::register_download(std::uint32_t ticket) {
  auto signal = std::make_shared<CancelSignal>();
  {
    const std::lock_guard lock(mutex_);
    current_.emplace(ticket, signal);
  }
  if (ticket != 0 && cancelled_up_to_.load() >= ticket)
    signal->signal();
  return signal;
}

void ListDownloads::finish(const std::shared_ptr<CancelSignal>& signal) {
  const std::lock_guard lock(mutex_);
  if (current_ && current_->second == signal)
    current_.reset();
}

void ListDownloads::cancel(std::uint32_t ticket) {
  std::uint32_t seen = cancelled_up_to_.load();
  while (seen < ticket && !cancelled_up_to_.compare_exchange_weak(seen, ticket)) {
  }
  std::shared_ptr<CancelSignal> cancelled;
  {
    const std::lock_guard lock(mutex_);
    if (current_ && ticket >= current_->first) {
      cancelled = std::move(current_->second);
      current_.reset();
    }
  }
  if (cancelled)
    cancelled->signal();
}

records::ListDownloadOutcome download_list_text(io::Transfers& transfers, const ListClient& client,
                                                std::string_view address, const std::shared_ptr<CancelSignal>& cancel,
                                                const BodyProgress& progress) {
  auto parsed = url::Url::parse(values::trim_white_space(address));
  if (!parsed)
    return records::ListNotHttps{};
  if (cancel->signalled())
    return records::ListCancelled{};
  if (!net::http_library_ready())
    return records::ListUnreachable{};
  auto download = std::make_shared<Download>(transfers, client, std::move(*parsed), progress);
  curl_slist* accept = curl_slist_append(nullptr, ("Accept: " + std::string(kListAccept)).c_str());
  download->headers.reset(accept);
  if (!download->easy || accept == nullptr)
    return records::ListUnreachable{};
  download->next_hop();

  std::optional<records::ListDownloadOutcome> outcome;
  {
    std::unique_lock lock(download->mutex);
    // The cancel signal is looked at between short waits for the transfer.
    while (!download->outcome && !cancel->signalled() && Clock::now() < download->deadline)
      download->ended.wait_for(lock, std::chrono::milliseconds(20));
    outcome = std::move(download->outcome);
  }
  if (!outcome) {
    download->abandoned = true;
    if (cancel->signalled())
      return records::ListCancelled{};
    return records::ListTimeout{};
  }
  if (auto* done = std::get_if<records::ListDownloaded>(&*outcome); done && !url::is_valid_utf8(done->text))
    return records::ListNotAList{};
  return std::move(*outcome);
}

records::ListFileOutcome read_list_file_at(const fs::path& path) {
  std::error_code failed;
  if (!has_list_extension(path) || !fs::is_regular_file(path, failed))
    return records::ListUnreadable{};
  const fs::path resolved = fs::canonical(path, failed);
  if (failed || !has_list_extension(resolved) || !url::is_valid_utf8(resolved.string()))
    return records::ListUnreadable{};
  const auto size = fs::file_size(resolved, failed);
  if (failed)
    return records::ListUnreadable{};
  if (size > kMaxListBytes)
    return records::ListTooBig{};
  std::ifstream file(resolved, std::ios::binary);
  if (!file)
    return records::ListUnreadable{};
  std::string text(kMaxListBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad())
    return records::ListUnreadable{};
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxListBytes)
    return records::ListTooBig{};
  if (!url::is_valid_utf8(text))
    return records::ListNotAList{};
  return records::ListFileRead{std::move(text), resolved.filename().string()};
}

} // namespace tessalytack::shared_lists
