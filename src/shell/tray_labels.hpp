// The three texts of the tray, in the page's language once it has sent them. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <mutex>
#include <string>

namespace tessalytack::shell {

struct TrayLabels {
  std::string open = "Open Tessaly Tack";
  std::string quit = "Quit";
  std::string tooltip = "Tessaly Tack \u2014 your link library";
  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

[[nodiscard]] inline TrayLabels default_tray_labels() { return {}; }

[[nodiscard]] nlohmann::ordered_json to_json(const TrayLabels& labels);

// All three keys are required and must be strings; the error is the reader's description.
[[nodiscard]] std::expected<TrayLabels, std::string> tray_labels_from_json(const nlohmann::ordered_json& value);

} // namespace tessalytack::shell

namespace tessalytack::shell {

// The managed tray state: the labels the page sent last. The lock is held only to copy or replace.
struct TrayState {
  std::mutex mutex;
  // Guarded by mutex.
  TrayLabels labels;
};

} // namespace tessalytack::shell
