// The update status the page shows, and the texts it is made of: the check time, the release
// notes as lines. Plain values; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::shell::updates {

enum class UpdateState : std::uint8_t {
  unknown,
  checking,
  up_to_date,
  check_failed,
  available,
  downloading,
  installing,
  failed,
  // The package manager updates the program; the built-in updater is off.
  pacman,
};

enum class UpdateProblem : std::uint8_t { no_connection, bad_signature, password_cancelled, install_failed, failed };

// One status; only the fields of its state are written.
struct UpdateStatus {
  UpdateState state = UpdateState::unknown;
  std::string checked_at{};
  std::string version{};
  std::vector<std::string> notes{};
  std::string notes_url{};
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total{};
  UpdateProblem problem = UpdateProblem::failed;

  static UpdateStatus of(UpdateState state) { return {.state = state}; }
  static UpdateStatus checked(UpdateState state, std::string at) {
    return {.state = state, .checked_at = std::move(at)};
  }
  static UpdateStatus downloading(std::string version, std::uint64_t received, std::optional<std::uint64_t> total) {
    return {.state = UpdateState::downloading, .version = std::move(version), .received = received, .total = total};
  }
  static UpdateStatus installing(std::string version) {
    return {.state = UpdateState::installing, .version = std::move(version)};
  }
  static UpdateStatus failed_with(std::string version, UpdateProblem problem) {
    return {.state = UpdateState::failed, .version = std::move(version), .problem = problem};
  }
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"state": …} followed by the state's own keys in their order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateStatus& status);

[[nodiscard]] std::string_view problem_word(UpdateProblem problem);

// RFC 3339 in UTC with as many fraction digits as the time needs (none, 3, 6 or 9) and "+00:00".
[[nodiscard]] std::string check_time_text(std::chrono::system_clock::time_point at);

// Release notes as lines: trimmed, their leading "*", "-" and "•" removed, empty ones dropped.
[[nodiscard]] std::vector<std::string> note_lines(std::string_view notes);

} // namespace tessalytack::shell::updates
