// A list fetched over HTTPS from a public address, and list files read from disk. Neither reads
// the list: they check what the transport needs (https, a public host, at most 2 MiB, UTF-8) and
// hand back the text. A download can be cancelled by the ticket the page took before starting it.
// Any thread; download_list_text blocks its caller until the download ends.
#pragma once

#include "net/fetch_limits.hpp"
#include "records/list_records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::shared_lists {

inline constexpr net::FetchLimits list_fetch_limits{
    .max_body_bytes = 2'097'152,
    .max_redirects = 5,
    .address_filter = net::is_public_ip,
    .connect_timeout = std::chrono::seconds(6),
    .total_timeout = std::chrono::seconds(15),
};

inline constexpr std::string_view kListAccept = "application/vnd.tessaly.list+json, application/json;q=0.9, */*;q=0.5";

struct ListClient {
  net::FetchLimits limits = list_fetch_limits;
  std::string user_agent{};
  // PEM certificates trusted in place of the system's (a loopback stand-in's own authority).
  std::optional<std::string> trusted_roots{};
};

// The one-shot cancellation of one download: once signalled it stays so, and a download that
// starts waiting afterwards sees it.
class CancelSignal {
public:
  void signal();
  [[nodiscard]] bool signalled() const { return signalled_.load(); }

private:
  std::atomic<bool> signalled_{false};
};

// The current download and the highest ticket ever cancelled, for the whole program.
class ListDownloads {
public:
  explicit ListDownloads(ListClient client = {}) : client_(std::move(client)) {}

  const ListClient& client() const { return client_; }

  // A fresh signal for the download with this ticket, now the current one; signalled at once when
  // its ticket was cancelled before it started.
  [[nodiscard]] std::shared_ptr<CancelSignal> register_download(std::uint32_t ticket);
  // Clears the current download when it is still this one.
  void finish(const std::shared_ptr<CancelSignal>& signal);
  // Cancels the current download when its ticket is at most this one, and every later download
  // with a ticket at most this one.
  void cancel(std::uint32_t ticket);

private:
  ListClient client_;
  std::atomic<std::uint32_t> cancelled_up_to_{0};
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::pair<std::uint32_t, std::shared_ptr<CancelSignal>>> current_;
};

// Body bytes so far and the declared length; from an io thread.
using BodyProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The whole download: "done" with the text and the final address, or why not.
[[nodiscard]] records::ListDownloadOutcome download_list_text(io::Transfers& transfers, const ListClient& client,
                                                              std::string_view address,
                                                              const std::shared_ptr<CancelSignal>& cancel,
                                                              const BodyProgress& progress);

// A list file the person opened: named .tvin (any case), a regular file, and .tvin once its links
// are followed.
[[nodiscard]] records::ListFileOutcome read_list_file_at(const std::filesystem::path& path);

} // namespace tessalytack::shared_lists
