// The three texts of the tray, in the page's language once it has sent them. Any thread.
#pragma once

#include "records/json_form.hpp"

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

// As the page sends it: all three keys required.
constexpr auto json_form(std::type_identity<TrayLabels>) {
  return records::record<TrayLabels>("TrayLabels", records::field("open", &TrayLabels::open),
                                     records::field("quit", &TrayLabels::quit),
                                     records::field("tooltip", &TrayLabels::tooltip));
}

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
