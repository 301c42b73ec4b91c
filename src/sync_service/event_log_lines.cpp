/*
 * Turns a service event into at most one short log line and stores such lines with their time.
 * event_line visits the event and builds the text with the small naming helpers, and gives nullopt
 * for events that leave no line. Close reasons, platforms, versions and connection failures are
 * first reduced to a plain word, by matching known phrases or checking characters and length. The
 * functions keep no state of their own; record_log_line changes the live record passed to it.
 */
#include "sync_service/event_log_lines.hpp"

#include "sync/protocol/body_codec.hpp"
#include "sync_service/sync_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tessalytack::sync_service {

namespace {

// Joins several lambdas into one visitor for std::visit. The visitors here have no catch-all
// lambda, so a new alternative in a visited variant fails to compile until it gets its own branch.
template <class... F> struct Overload : F... { using F::operator()...; };

// Relay texts logged as they are. client_error_detail compares the whole text, case included, so a
// sentence that merely contains one of them does not match.
constexpr std::array<std::string_view, 7> kRelayCodes = {"bad_frame",   "forbidden",     "bad_epoch",     "bad_message",
                                                         "unavailable", "stale_sign_in", "unknown_device"};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string short_id(const Uuid& device) { return short_device_id(device); }

std::string wire_code_name(sync::WireErrorCode code) {
  // Indexed by the code's numeric value, as are the other name tables here: names must stay in the
  // enum's order, and a new enumerator needs its name too or the lookup reads past the end.
  static constexpr std::array<std::string_view, 8> kNames = {"UpdateNeeded", "ClockSkew", "Rejected", "BadSignature",
                                                             "Expired",      "Busy",      "Outdated", "Unknown"};
  return std::string(kNames[static_cast<std::size_t>(code)]);
}

std::string drop_reason_name(FrameDropReason reason) {
  static constexpr std::array<std::string_view, 7> kNames = {"Malformed", "Unauthentic", "Replayed",    "UnknownEpoch",
                                                             "ClockSkew", "Unexpected",  "BadSignature"};
  return std::string(kNames[static_cast<std::size_t>(reason)]);
}

std::string hub_change_failure_name(HubChangeFailure failure) {
  static constexpr std::array<std::string_view, 4> kNames = {"Denied", "Timeout", "Unavailable", "Busy"};
  return std::string(kNames[static_cast<std::size_t>(failure)]);
}

std::string role_name(PairingRole role) { return role == PairingRole::Hub ? "Hub" : "Asking"; }

std::string phase_line(const ConnectionPhase& phase) {
  // Syncing gets its own wording because its line carries the total: 120 gives "phase Syncing
  // (about 120 changes)".
  if (phase.kind == ConnectionPhase::Kind::Syncing)
    return fmt::format("phase Syncing (about {} changes)", phase.total);
  return "phase " + phase_diagnostic(phase);
}

} // namespace

// The first matching test wins, so their order decides texts that fit several: "TLS handshake
// timed out" gives "tls", and "dns lookup timeout" gives "dns". Apart from the three digits of an
// HTTP status, no part of the input is copied to the result.
std::string error_words(std::string_view text) {
  std::string t(text);
  std::ranges::transform(t, t.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (contains(t, "account changed"))
    return "account changed";
  if (contains(t, "no account credentials"))
    return "no credentials";
  if (t.size() >= 19 && t.starts_with("the account service"))
    return "account service failed";
  if (const auto at = t.find("http error: "); at != std::string::npos) {
    // 12 is the length of the searched phrase. "HTTP error: 503 busy" leaves "503 busy" and gives
    // "http 503"; without three digits there, the text goes on to the tests below.
    const std::string_view after = std::string_view(t).substr(at + 12);
    if (after.size() >= 3 && is_digit(after[0]) && is_digit(after[1]) && is_digit(after[2]))
      return "http " + std::string(after.substr(0, 3));
  }
  if (contains(t, "tls") || contains(t, "certificate"))
    return "tls";
  if (contains(t, "dns") || contains(t, "lookup") || contains(t, "resolve") || contains(t, "nodename"))
    return "dns";
  if (contains(t, "refused"))
    return "refused";
  if (contains(t, "timed out") || contains(t, "timeout"))
    return "timeout";
  if (contains(t, "reset") || contains(t, "broken pipe") || contains(t, "unexpected eof"))
    return "reset";
  return "other";
}

std::string short_peer_word(std::string_view text) {
  if (text.empty())
    return {};
  // One unfitting character replaces the whole word, so no piece of a refused text comes through:
  // "going_away" stays, "Going Away" becomes "other".
  const bool plain = text.size() <= 32 && std::ranges::all_of(text, [](char c) {
                       return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
                     });
  return plain ? std::string(text) : "other";
}

std::string version_word(std::string_view text) {
  // Capitals, dashes and dots pass here, but underscores do not: "1.4.2-beta" stays, "1.4_2"
  // becomes "other". Empty text passes too, since all_of holds for no characters, and stays empty.
  const bool plain = text.size() <= 32 && std::ranges::all_of(text, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.';
                     });
  return plain ? std::string(text) : "other";
}

std::string stop_reason_name(StopReason reason) {
  static constexpr std::array<std::string_view, 6> kNames = {"Shutdown",     "Auth",        "Revoked",
                                                             "UpdateNeeded", "DeviceLimit", "Replaced"};
  return std::string(kNames[static_cast<std::size_t>(reason)]);
}

std::string pair_failure_name(const PairFailure& failure) {
  // UpdateNeeded keeps its place although the branch below answers for it, because the names after
  // it are found by position.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Rejected", "BadSignature", "Timeout", "Busy", "UpdateNeeded", "TooManyAttempts", "Unavailable", "Disconnected"};
  // This kind also tells which side is to update. Doubled braces are fmt's escape for single ones,
  // giving "UpdateNeeded { hub: true }".
  if (failure.kind == sync::PairFailure::UpdateNeeded)
    return fmt::format("UpdateNeeded {{ hub: {} }}", failure.hub);
  return std::string(kNames[static_cast<std::size_t>(failure.kind)]);
}

std::string client_error_detail(const ClientError& error) {
  return std::visit(
      Overload{
          [](const ClientError::LibraryFailed&) -> std::string { return "library failed"; },
          [](const ClientError::Peer& e) {
            return fmt::format("peer {} {}", short_id(e.device), wire_code_name(e.code));
          },
          [](const ClientError::UntrustedHub& e) { return "untrusted hub " + short_id(e.hub); },
          // The refusal's text is kept to what a short line can carry.
          [](const ClientError::NotAllowed& e) { return "not allowed: " + sync::printable_prefix(e.text); },
          [](const ClientError::Relay& e) {
            // A known code is kept, so "forbidden" gives "relay forbidden". Other text counts as a
            // connection failure and is reduced, so "Connection refused" gives "connect: refused".
            if (std::ranges::find(kRelayCodes, std::string_view(e.text)) != kRelayCodes.end())
              return "relay " + e.text;
            return "connect: " + error_words(e.text);
          },
      },
      error.error);
}

std::string directory_line(const DirectoryUpdated& directory, const std::optional<Uuid>& this_device) {
  std::size_t active = 0;
  std::size_t pending = 0;
  std::size_t revoked = 0;
  // Stays so when this_device is empty or its id is not in the list.
  std::string own = "unlisted";
  for (const sync::DeviceInfo& info : directory.devices) {
    switch (info.status) {
    case sync::DeviceStatus::active:
      ++active;
      break;
    case sync::DeviceStatus::pending:
      ++pending;
      break;
    case sync::DeviceStatus::revoked:
      ++revoked;
      break;
    }
    if (this_device && info.id == *this_device) {
      // Read by numeric value, so the table needs pending, active and revoked to be 0, 1 and 2.
      static constexpr std::array<std::string_view, 3> kNames = {"Pending", "Active", "Revoked"};
      own = kNames[static_cast<std::size_t>(info.status)];
    }
  }
  // Revoked devices are counted as "removed". The online figure is the size of the separate online
  // list, not a count over devices.
  return fmt::format("directory: {} active, {} pending, {} removed, {} online, hub {}, this device {}", active, pending,
                     revoked, directory.online.size(), directory.hub ? short_id(*directory.hub) : "none", own);
}

std::optional<std::string> event_line(const ServiceEvent& event, const std::optional<ConnectionPhase>& old_phase,
                                      const std::optional<Uuid>& this_device) {
  using Line = std::optional<std::string>;
  return std::visit(
      Overload{
          [&](const PhaseChanged& e) -> Line {
            // Updates within Syncing leave no line, so progress does not fill the log. Entering
            // Syncing from another phase, or with no old phase, does leave one.
            const bool was_syncing = old_phase && old_phase->kind == ConnectionPhase::Kind::Syncing;
            if (was_syncing && e.phase.kind == ConnectionPhase::Kind::Syncing)
              return std::nullopt;
            return phase_line(e.phase);
          },
          [](const PairingStep& e) -> Line {
            // Device names and the pairing code itself are left out of these lines; peers appear
            // by short id.
            return std::visit(
                Overload{
                    [](const PairingStep::WaitingForHub&) -> std::string { return "pairing: waiting for the hub"; },
                    [](const PairingStep::CodeShown& s) { return "pairing: code shown (" + role_name(s.role) + ")"; },
                    [](const PairingStep::Paired& s) { return "pairing: paired " + short_id(s.peer); },
                    [](const PairingStep::AskedAgain& s) { return "pairing: " + short_id(s.peer) + " asked again"; },
                    [](const PairingStep::Failed& s) {
                      return "pairing: failed with " + short_id(s.peer) + ": " + pair_failure_name(s.failure);
                    },
                },
                e.step);
          },
          [](const HubChangeStep& e) -> Line {
            return std::visit(
                Overload{
                    [](const HubChangeStep::Waiting&) -> std::string { return "hub change: waiting for the hub"; },
                    [](const HubChangeStep::AskedBy& s) { return "hub change: asked by " + short_id(s.peer); },
                    [](const HubChangeStep::Settled& s) { return "hub change: settled with " + short_id(s.peer); },
                    [](const HubChangeStep::Failed& s) {
                      return "hub change: failed with " + short_id(s.peer) + ": " + hub_change_failure_name(s.failure);
                    },
                },
                e.step);
          },
          [](const StartedOverBy& e) -> Line {
            return fmt::format("started over by {} to epoch {}", short_id(e.record.by), e.record.epoch);
          },
          [](const ChangesApplied&) -> Line { return std::nullopt; },
          [&](const DirectoryUpdated& e) -> Line { return directory_line(e, this_device); },
          [](const ClientError& e) -> Line { return "error: " + client_error_detail(e); },
          [](const FrameDropped& e) -> Line {
            return "dropped a frame from " + short_id(e.device) + ": " + drop_reason_name(e.reason);
          },
          [](const PeerHello& e) -> Line {
            // short_peer_word leaves empty text empty, so a missing platform becomes "other" here
            // and the line keeps a word before the version.
            const std::string platform = e.platform.empty() ? "other" : short_peer_word(e.platform);
            return "hello from " + short_id(e.device) + ": " + platform + " " + version_word(e.app);
          },
          [](const PeerSynced&) -> Line { return std::nullopt; },
          [](const ClockOffset&) -> Line { return std::nullopt; },
          [](const KeyEpoch& e) -> Line {
            return e.epoch ? fmt::format("key epoch Some({})", *e.epoch) : std::string("key epoch None");
          },
          [](const PeerNeedsUpdate& e) -> Line {
            if (!e.device)
              return std::nullopt;
            return "update needed for " + short_id(*e.device);
          },
          [](const ConnectionClosed& e) -> Line {
            // Code 1000 with reason "replaced" gives "closed: 1000 replaced". A missing code reads
            // "none"; a missing reason adds nothing after the space.
            return fmt::format("closed: {} {}", e.code ? std::to_string(*e.code) : std::string("none"),
                               short_peer_word(e.reason.value_or("")));
          },
          [](const Retrying& e) -> Line { return fmt::format("retrying in {} s", e.seconds); },
          [](const ClientStopped& e) -> Line { return "stopped: " + stop_reason_name(e.reason); },
      },
      event);
}

void record_log_line(LiveSyncState& live, UtcClockTime time, std::string_view text) {
  // The log is optional, the ring is not: without a log the line still reaches recent_lines.
  if (live.log)
    live.log->append(time, text);
  // Room is made before the push, so the ring does not outgrow kRecentLines: of 40 lines the
  // oldest goes, and the new one makes 40 again.
  if (live.recent_lines.size() >= kRecentLines)
    live.recent_lines.pop_front();
  live.recent_lines.push_back(format_log_time(time) + " " + std::string(text));
}

} // namespace tessalytack::sync_service
