/*
 * Fetches a list's text over the network, and reads one from disk. download_list_text starts a
 * Download and waits on its condition variable, while next_hop and hop_ended take turns, one
 * request per redirect, until finish stores the outcome. The caller stops waiting on an outcome, a
 * cancel signal or the deadline, whichever it notices first. Because the callbacks share ownership
 * of the Download, a request still running when the caller leaves has valid state to work on.
 * ListDownloads links tickets to cancel signals, including cancels that arrive before their
 * download is registered.
 */
#include "shared_lists/list_download.hpp"

#include "base/files.hpp"
#include "net/network_guard.hpp"
#include "net/public_web.hpp"
#include "shared_lists/list_format.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <condition_variable>
#include <system_error>

namespace tessalytack::shared_lists {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the waiting caller and the requests' callbacks on the io threads share.
struct Download : std::enable_shared_from_this<Download> {
  Download(io::Transfers& runner, const ListClient& settings, url::Url address, BodyProgress report)
      : transfers(runner), client(settings), web{.limits = client.limits,
                                                 .user_agent = client.user_agent,
                                                 .trusted_roots = client.trusted_roots},
        current(std::move(address)), progress(std::move(report)), deadline(Clock::now() + client.limits.total_timeout) {
  }

  // Held by reference, so the runner must outlive every request that can still call back.
  io::Transfers& transfers;
  // web and deadline are initialised from this member, so it must stay declared above them.
  ListClient client;
  net::PublicWeb web;
  // The address of the hop under way. It needs no lock, since a new request is sent only after the
  // previous one has ended.
  url::Url current;
  BodyProgress progress;
  Clock::time_point deadline;
  std::uint64_t requests = 0;
  // Set by the caller when it leaves without an outcome; the request polls it through its
  // cancelled callback.
  std::atomic<bool> abandoned{false};

  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by mutex.
  std::optional<records::ListDownloadOutcome> outcome;

  // The first outcome stands and later ones are ignored. It takes the mutex, so it must not be
  // called with the mutex held.
  void finish(records::ListDownloadOutcome answer) {
    {
      const std::lock_guard lock(mutex);
      if (!outcome)
        outcome = std::move(answer);
    }
    ended.notify_all();
  }

  // Each hop is a request of its own, so the guard vets every redirect's target.
  void next_hop() {
    // The first request is not a redirect, so a limit of 5 allows six requests: the check passes
    // with requests at 0 to 5 and fails at 6.
    if (requests > client.limits.max_redirects)
      return finish(records::ListTooManyRedirects{});
    ++requests;
    if (current.scheme() != "https")
      return finish(records::ListNotHttps{});
    // An address carrying a user name or password is refused just like one that is not public, and
    // this holds for redirect targets too.
    if (!current.username().empty() || !current.password().empty() ||
        !net::is_public_url(current, client.limits.address_filter))
      return finish(records::ListRefused{});
    // All hops share one deadline: if the first took 4 of 15 seconds, the next gets 11. Less than
    // a whole millisecond rounds down to 0 and counts as a timeout.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return finish(records::ListTimeout{});
    net::Request request{.address = current.href_without_fragment(),
                         .headers = {"Accept: " + std::string(kListAccept)},
                         .time_limit = remaining,
                         .cancelled = [self = shared_from_this()] { return self->abandoned.load(); }};
    if (progress) {
      request.on_headers = [report = progress](std::optional<std::uint64_t> total) { report(0, total); };
      request.on_chunk = [report = progress](std::size_t, std::uint64_t received, std::optional<std::uint64_t> total) {
        report(received, total);
      };
    }
    net::send(transfers, web, std::move(request),
              [self = shared_from_this()](net::Answer answer) { self->hop_ended(std::move(answer)); });
  }

  void hop_ended(net::Answer answer) {
    if (!answer) {
      switch (answer.error().kind) {
      case net::FetchFailure::Timeout:
        return finish(records::ListTimeout{});
      case net::FetchFailure::Refused:
        return finish(records::ListRefused{});
      default:
        return finish(records::ListUnreachable{});
      }
    }
    if (answer->too_long)
      return finish(records::ListTooBig{});
    const long status = answer->status;
    if (status >= 300 && status <= 399) {
      if (!answer->location)
        return finish(records::ListUnreachable{});
      // The current address serves as the base, so a relative Location such as "/b" resolves
      // against the host that sent it.
      auto target = url::Url::parse(values::trim_white_space(*answer->location), &current);
      if (!target)
        return finish(records::ListUnreachable{});
      current = std::move(*target);
      return next_hop();
    }
    // The clamp keeps the status within the 16 bits of the outcome's field.
    if (status < 200 || status > 299)
      return finish(records::ListStatus{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L))});
    finish(records::ListDownloaded{std::move(answer->body), current.href()});
  }
};

// Lower-cases ASCII letters only, so ".TVIN" matches: "T" is 84, and 84 + 32 is "t".
bool has_list_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return extension == ".tvin";
}

} // namespace

void CancelSignal::signal() { signalled_ = true; }

// A download that was current before is replaced without being signalled, and cancel() can no
// longer reach it.
std::shared_ptr<CancelSignal> ListDownloads::register_download(std::uint32_t ticket) {
  auto signal = std::make_shared<CancelSignal>();
  {
    const std::lock_guard lock(mutex_);
    current_.emplace(ticket, signal);
  }
  // The download is stored before the mark is read, while cancel() raises the mark before it looks
  // for the download, so a cancel at the same moment is seen by at least one side. Ticket 0 is
  // exempt, as the mark starts at 0 and would match it at once.
  if (ticket != 0 && cancelled_up_to_.load() >= ticket)
    signal->signal();
  return signal;
}

void ListDownloads::finish(const std::shared_ptr<CancelSignal>& signal) {
  const std::lock_guard lock(mutex_);
  // Comparing the signals keeps a download that ends late from clearing the one that replaced it.
  if (current_ && current_->second == signal)
    current_.reset();
}

void ListDownloads::cancel(std::uint32_t ticket) {
  std::uint32_t seen = cancelled_up_to_.load();
  // The mark only rises: after cancel(7), a cancel(5) leaves it at 7. A failed exchange reloads
  // seen, so the loop ends once another thread has set a mark at least as high.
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
  auto download = std::make_shared<Download>(transfers, client, std::move(*parsed), progress);
  // Runs before the lock is taken, because a refused address calls finish on this very thread.
  download->next_hop();

  std::optional<records::ListDownloadOutcome> outcome;
  {
    std::unique_lock lock(download->mutex);
    // The cancel signal is looked at between short waits for the transfer.
    while (!download->outcome && !cancel->signalled() && Clock::now() < download->deadline)
      download->ended.wait_for(lock, std::chrono::milliseconds(20));
    // An outcome that is already there wins over a cancel signalled at the same time.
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
  // The name is checked here and again once links are resolved, so a ".tvin" link to a file of
  // another type is refused.
  if (!has_list_extension(path) || !fs::is_regular_file(path, failed))
    return records::ListUnreadable{};
  const fs::path resolved = fs::canonical(path, failed);
  if (failed || !has_list_extension(resolved) || !url::is_valid_utf8(resolved.string()))
    return records::ListUnreadable{};
  // Checked first so that a file already over the limit is not read at all.
  const auto size = fs::file_size(resolved, failed);
  if (failed)
    return records::ListUnreadable{};
  if (size > kMaxListBytes)
    return records::ListTooBig{};
  // One byte past the limit tells a file that grew since its size was taken.
  auto read = files::read(resolved, kMaxListBytes + 1);
  if (!read)
    return records::ListUnreadable{};
  std::string text = std::move(*read);
  if (text.size() > kMaxListBytes)
    return records::ListTooBig{};
  if (!url::is_valid_utf8(text))
    return records::ListNotAList{};
  // The name handed back is that of the resolved file, not of a link that led to it.
  return records::ListFileRead{std::move(text), resolved.filename().string()};
}

} // namespace tessalytack::shared_lists
