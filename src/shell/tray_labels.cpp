/*
 * Turns the tray's texts into a JSON object and back; the reader gives either a complete set of
 * labels or the error text of the first key that fails.
 */
#include "shell/tray_labels.hpp"

namespace tessalytack::shell {

nlohmann::ordered_json to_json(const TrayLabels& labels) {
  return {{"open", labels.open}, {"quit", labels.quit}, {"tooltip", labels.tooltip}};
}

std::expected<TrayLabels, std::string> tray_labels_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct TrayLabels");
  TrayLabels labels;
  // Tried in this order: with "open" and "tooltip" both missing, the error names "open". Other
  // keys are ignored.
  for (auto [key, member] :
       {std::pair{"open", &labels.open}, std::pair{"quit", &labels.quit}, std::pair{"tooltip", &labels.tooltip}}) {
    const auto found = value.find(key);
    if (found == value.end())
      return std::unexpected(std::string("missing field `") + key + "`");
    if (!found->is_string())
      return std::unexpected(std::string("invalid type: ") + found->type_name() + ", expected a string");
    *member = found->get<std::string>();
  }
  return labels;
}

} // namespace tessalytack::shell
