// The companions' one client of the capture socket: a request is one fresh connection, one JSON
// line out and one back. When nothing listens and the caller allows it, the desktop program is
// started (as a user scope through the service manager when it runs, else directly) and asked
// again until it answers. Blocks its caller; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tessalytack::companion_client {

// Answers are kept as sorted maps, so whatever is written on from them keeps its keys in byte order.
using Json = nlohmann::json;

// An answer line is cut after this many bytes, its line feed included.
inline constexpr std::size_t kMaxAnswerLine = 1'048'576;
inline constexpr std::size_t kReadBuffer = 8'192;

enum class AskFailureKind {
  socket_path,  // the socket's path cannot be formed
  connect,      // the system's error in `code`
  write,        // the system's error in `code`
  read,         // the system's error in `code`
  invalid_data, // the answer is not UTF-8
  not_json,     // the answer is not one JSON value; the reader's description in `message`
  program_path, // this executable's own path is unknown, or has no folder
  start,        // the desktop program could not be started; the system's error in `code`
};

struct AskFailure {
  AskFailureKind kind = AskFailureKind::connect;
  std::error_code code;
  std::string message;

  // Connecting found no socket or nobody serving it: nothing of the request left this process,
  // so starting the desktop program and asking again cannot apply it twice.
  [[nodiscard]] bool nothing_listens() const;
  [[nodiscard]] std::string describe() const;
};

enum class MayStart : bool { no, yes };

struct ClientSettings {
  // Connecting and writing the request together.
  std::chrono::milliseconds send_within{5'000};
  // The answer, from the end of the request.
  std::chrono::milliseconds answer_within{120'000};
  std::chrono::milliseconds poll_every{50};
  std::chrono::milliseconds poll_for{10'000};
  // The desktop program; when none, `tessalytack` beside this executable's resolved path.
  std::optional<std::filesystem::path> program;
};

// One request on a fresh connection.
[[nodiscard]] std::expected<Json, AskFailure> ask_app_once(const Json& request, const ClientSettings& settings = {});

// ask_app_once, and when nothing listens and `may_start` allows, a start of the desktop program
// and an ask every poll_every until it answers or poll_for has passed; then the first failure.
[[nodiscard]] std::expected<Json, AskFailure> ask_app_with_start(const Json& request, MayStart may_start,
                                                                 const ClientSettings& settings = {});

// `tessalytack` in the folder of this executable, links resolved.
[[nodiscard]] std::expected<std::filesystem::path, AskFailure> desktop_program_path();

// The number in a scope's unit name: nanoseconds since 1970 (0 before) exclusive-or the process
// id, in decimal.
[[nodiscard]] std::string unit_number(std::chrono::system_clock::time_point now, std::uint32_t pid);

// The arguments of "systemd-run" that start `program` as a transient user scope.
[[nodiscard]] std::vector<std::string> scope_start_arguments(const std::filesystem::path& program,
                                                             std::string_view unit_number);

} // namespace tessalytack::companion_client
