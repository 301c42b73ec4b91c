/*
 * Builds the plain-text sync report by joining a status snapshot, the key file's condition, file
 * times, the log's tail and the live state into lines. sync_report_text drives it: the disk reads
 * and the log flush come first, and the with_live callback then only formats, so slow I/O is not
 * done inside it. The status is computed before the callback runs, so values from it and from the
 * live state can belong to slightly different moments. The helpers turn missing or unreadable
 * values into fixed words such as "None", "?" or "-", so that gaps stay visible in the text.
 */
#include "sync_service/sync_report.hpp"

#include "base/files.hpp"
#include "sync/protocol/base64.hpp"
#include "sync_service/event_log_lines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace tessalytack::sync_service {

namespace fs = std::filesystem;

namespace {

using events::Json;

// Turns "hub_lost" into "HubLost": an underscore is dropped and raises the letter after it. The
// arithmetic holds only for a to z, so the first character of a word must be a lower-case ASCII
// letter.
std::string camel_name(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// With state "syncing", done 3 and total 10 this gives "Syncing { done: 3, total: 10 }"; the
// doubled braces are fmt's escape for single ones. "state" must be present, since a lookup in a
// const object cannot add a missing key.
std::string phase_text(const Json& phase) {
  const std::string state = phase["state"].get<std::string>();
  const std::string name = camel_name(state);
  if (state == "syncing")
    return fmt::format("Syncing {{ done: {}, total: {} }}", phase["done"].get<std::uint64_t>(),
                       phase["total"].get<std::uint64_t>());
  if (phase.contains("reason"))
    return fmt::format("{} {{ reason: {} }}", name, camel_name(phase["reason"].get<std::string>()));
  return name;
}

// Null gives "None" and "host" gives "Some(Host)"; other JSON types throw in get.
std::string some(const Json& value) {
  return value.is_null() ? "None" : "Some(" + camel_name(value.get<std::string>()) + ")";
}

std::string short_of(const Json& id) {
  const auto parsed = Uuid::parse(id.get<std::string>());
  return parsed ? short_device_id(*parsed) : "?";
}

// Null and empty mean different things here: null is a value not known and shows as "?", empty is
// a known value without a name and shows as "other". An empty platform with a null app reads "runs
// other ?".
std::string runs_text(const Json& platform, const Json& app) {
  if (platform.is_null() && app.is_null())
    return "runs: not known yet";
  const auto clean_platform = [](const Json& value) -> std::string {
    if (value.is_null())
      return "?";
    const std::string text = value.get<std::string>();
    return text.empty() ? "other" : short_peer_word(text);
  };
  const auto clean_app = [](const Json& value) -> std::string {
    if (value.is_null())
      return "?";
    const std::string text = value.get<std::string>();
    return text.empty() ? "other" : version_word(text);
  };
  return "runs " + clean_platform(platform) + " " + clean_app(app);
}

std::string last_seen_text(const Json& value) {
  if (!value.is_number_unsigned())
    return "-";
  // The bound below also keeps the cast to a signed count in range and the year within the stamp's
  // four digits.
  const std::uint64_t millis = value.get<std::uint64_t>();
  // Past the year 9999 there is no date to write.
  if (millis >= 253'402'300'800'000ULL)
    return "-";
  return format_log_time(UtcClockTime(std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

} // namespace

std::string key_file_summary(const fs::path& path, const std::optional<std::string>& account) {
  std::error_code error;
  // exists sets the error only when the path could not be examined; a plain absence leaves it
  // clear. A folder that denies access therefore does not read as "no file".
  if (!fs::exists(path, error))
    return error ? "file there, can't be read now" : "no file";
  const auto text = files::read(path);
  if (!text)
    return "file there, can't be read now";
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so fails the next check.
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("epoch") || !record["epoch"].is_number_unsigned() ||
      !record.contains("key") || !record["key"].is_string())
    return "file there, doesn't read";
  // The key is decoded only to check that it has 32 bytes; neither it nor its text enters the
  // summary.
  const auto key = sync::decode_base64(record["key"].get<std::string>());
  if (!key || key->size() != 32)
    return "file there, doesn't read";
  // A record with no "account" string counts as the signed-in account's; only a differing string
  // makes it another's.
  std::string whose;
  if (!account)
    whose = "account not known (sync not running)";
  else if (!record.contains("account") || !record["account"].is_string() ||
           record["account"].get<std::string>() == *account)
    whose = "of the signed-in account";
  else
    whose = "of another account";
  return fmt::format("file of epoch {}, {}", record["epoch"].get<std::uint64_t>(), whose);
}

std::string relay_text(std::string_view address) {
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t' || address.front() == '\n'))
    address.remove_prefix(1);
  while (!address.empty() && (address.back() == ' ' || address.back() == '\t' || address.back() == '\n'))
    address.remove_suffix(1);
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos)
    return "none";
  const std::string_view scheme = address.substr(0, scheme_end);
  std::string_view authority = address.substr(scheme_end + 3);
  // The path is cut off before the search for "@", or an "@" in the path would be taken for the
  // end of the user part. From "u@host:8443/a@b" this leaves "u@host:8443", and the next step
  // "host:8443".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own: "[::1]" ends in "]" and stays whole, while
  // "[::1]:8443" splits at the last colon.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return "none";
  // The port is left out only when it is the scheme's own: 443 vanishes after "wss" but stays
  // after "ws".
  const std::string_view standard = scheme == "wss" || scheme == "https" ? "443" : "80";
  if (port.empty() || port == standard)
    return std::string(host);
  return std::string(host) + ":" + std::string(port);
}

std::string sync_report_text(const SyncSurroundings& surroundings) {
  SyncState& sync = *surroundings.state;
  const Json status = compute_sync_status(surroundings);
  // Stays empty when no client runs, which key_file_summary words as an account not known.
  const std::optional<std::string> account = sync.with_client(
      [](std::unique_ptr<RunningClient>& client) { return client ? std::optional(client->account) : std::nullopt; });
  const bool enabled = sync.settings().enabled;
  const std::string key_summary = key_file_summary(sync.key_file_path, account);
  std::vector<std::string> set_aside;
  for (const fs::path& original : {sync.identity_path, sync.key_file_path}) {
    fs::path copy = original;
    copy.replace_extension(".json.damaged");
    std::error_code error;
    // A copy that can't be examined, for instance for lack of permission, is still listed, with
    // "time unknown" if its time can't be read either.
    const bool there = fs::exists(copy, error) || (error && error != std::errc::no_such_file_or_directory);
    if (!there)
      continue;
    const auto written = fs::last_write_time(copy, error);
    std::string when = "time unknown";
    if (!error)
      when = format_log_time(
          std::chrono::time_point_cast<UtcClockTime::duration>(std::chrono::file_clock::to_sys(written)));
    set_aside.push_back("  " + copy.filename().string() + " " + when);
  }
  // tail flushes again with the same limit, so a stalled writer can hold the report up for about a
  // second.
  sync.log->flush(std::chrono::milliseconds(500));
  const std::vector<std::string> log_lines = sync.log->tail(200);

  std::vector<std::string> lines;
  sync.with_live([&](LiveSyncState& live) {
    const Json& device = status["device"];
    std::string close = "none";
    if (live.last_close) {
      close = (live.last_close->code ? std::to_string(*live.last_close->code) : "none") + " " + live.last_close->reason;
      // An empty reason leaves a space at the end: "1000 " becomes "1000". The loop stops at the
      // code or "none" at the latest, so the string never runs empty.
      while (close.ends_with(' '))
        close.pop_back();
    }
    const std::string status_name = camel_name(device["status"].get<std::string>());
    // "pairing" and "hub_change" are tested for null before their "role" is looked up, because a
    // key lookup in a const null value throws.
    lines = {
        "Tessaly Tack sync report",
        "app: " + surroundings.app_version + " on linux",
        "relay: " + relay_text(surroundings.service_address),
        std::string("service: ") + (status["available"].get<bool>() ? "yes" : "no"),
        std::string("enabled: ") + (enabled ? "true" : "false"),
        "phase: " + phase_text(status["phase"]),
        "stop: " + (live.hold ? stop_reason_name(*live.hold) : std::string("none")),
        "error: " + some(status["error"]),
        "last close: " + close,
        std::string("rejoining: ") + (live.rejoining ? "true" : "false"),
        "seq: " + std::to_string(status["seq"].get<std::uint64_t>()),
        "this device: " + short_of(device["id"]) + " (" + status_name + ")",
        "hub: " + (status["hub"].is_null() ? std::string("none") : short_of(status["hub"])) +
            " (this device: " + (status["is_hub"].get<bool>() ? "true" : "false") + ")",
        "key: epoch " + (live.key_epoch ? std::to_string(*live.key_epoch) : std::string("none")) + ", " + key_summary,
        "last sync: " + (live.last_sync_at ? format_log_time(*live.last_sync_at) : std::string("never")),
        "pairing: " + some(status["pairing"].is_null() ? Json(nullptr) : status["pairing"]["role"]),
        "hub change: " + some(status["hub_change"].is_null() ? Json(nullptr) : status["hub_change"]["role"]),
        "notices: " + std::to_string(status["notices"].size()),
    };
    if (!set_aside.empty()) {
      lines.push_back("set aside (did not read):");
      lines.insert(lines.end(), set_aside.begin(), set_aside.end());
    }
    lines.push_back(fmt::format("devices: {} (removed ones too)", live.directory.size()));
    for (const sync::DeviceInfo& info : live.directory) {
      // The status holds the id as text, so the comparison is by text. This device's online state,
      // platform and app come from that status; the other devices' come from the live state.
      const bool own = info.id.text() == device["id"].get<std::string>();
      const bool is_hub = live.hub && *live.hub == info.id;
      const bool online =
          own ? device["online"].get<bool>() : std::ranges::find(live.online, info.id) != live.online.end();
      std::string tags(sync::device_status_name(info.status));
      if (own)
        tags += ", this device";
      if (is_hub)
        tags += ", hub";
      tags += online ? ", online" : ", offline";
      // Both stay null for a device without facts, and runs_text then writes "runs: not known
      // yet".
      Json platform = nullptr;
      Json app = nullptr;
      if (own) {
        platform = device["platform"];
        app = device["app"];
      } else if (const auto facts = live.device_facts.find(info.id); facts != live.device_facts.end()) {
        if (facts->second.platform)
          platform = *facts->second.platform;
        if (facts->second.app)
          app = *facts->second.app;
      }
      lines.push_back("  " + short_device_id(info.id) + " - " + tags + ", " + runs_text(platform, app) +
                      ", last seen " + last_seen_text(Json(info.last_seen)));
    }
    // Gives the number of lines found, which is below 200 while the log is short.
    lines.push_back(fmt::format("log (last {} lines):", log_lines.size()));
    for (const std::string& line : log_lines)
      lines.push_back("  " + line);
  });
  std::string text;
  for (const std::string& line : lines) {
    // The break goes before a line rather than after it, so the report ends without one.
    if (!text.empty())
      text += '\n';
    text += line;
  }
  return text;
}

} // namespace tessalytack::sync_service
