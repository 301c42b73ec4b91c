// Lists handed to the program from outside (a list file on the command line, a link of the
// program's own scheme) and the one request that waits for the page to take it.
// Any thread; PendingOpens guards itself.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::open_requests {

struct ListLink {
  std::string url;
  friend bool operator==(const ListLink&, const ListLink&) = default;
};
struct ListFile {
  std::string path;
  friend bool operator==(const ListFile&, const ListFile&) = default;
};
using PendingOpen = std::variant<ListLink, ListFile>;

// {"kind": "tvin-url", "url"} or {"kind": "tvin-path", "path"}; nothing is null.
[[nodiscard]] nlohmann::ordered_json to_json(const std::optional<PendingOpen>& open);

// One argument of a start, read against the start's working folder. Never fails: anything that
// is not an acceptable request gives nothing.
[[nodiscard]] std::optional<PendingOpen> parse_open_argument(std::string_view argument,
                                                             const std::filesystem::path& base);

// The full, link-resolved path text of an existing list file (".tvin"), or nothing.
[[nodiscard]] std::optional<std::string> list_file_path(const std::filesystem::path& path);

class PendingOpens {
public:
  // Stores the request when none waits; the first one stays until it is taken.
  [[nodiscard]] bool push(PendingOpen open);
  [[nodiscard]] std::optional<PendingOpen> take();

  bool list_open() const { return list_open_.load(); }
  void set_list_open(bool open) { list_open_.store(open); }

  // The page's list tickets: 1, 2, 3, … for the rest of the process, never 0.
  [[nodiscard]] std::uint32_t next_ticket();

private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<PendingOpen> pending_;
  std::atomic<bool> list_open_{false};
  std::atomic<std::uint32_t> tickets_{0};
};

} // namespace tessalytack::open_requests
