/*
 * Writes the capabilities record as JSON and wraps that JSON in the script that defines it on the
 * page's window. The enums become fixed lower-case words, which are part of what the page reads.
 */
#include "capabilities.hpp"

#include <nlohmann/json.hpp>

namespace tessalytack::capabilities {
namespace {

const char* platform_name(Platform platform) {
  switch (platform) {
  case Platform::desktop:
    return "desktop";
  case Platform::android:
    return "android";
  case Platform::ios:
    return "ios";
  }
  // Reached only by a value outside the enum. Without a default case the compiler can warn about
  // an enumerator that has no word.
  return "desktop";
}

const char* update_source_name(UpdateSource source) {
  switch (source) {
  case UpdateSource::self:
    return "self";
  case UpdateSource::store:
    return "store";
  case UpdateSource::none:
    return "none";
  }
  return "none";
}

} // namespace

std::string app_info_json(const AppInfo& info) {
  const Capabilities& c = info.capabilities;
  // ordered_json keeps the keys as written here; the plain json type would sort them and change
  // the text.
  nlohmann::ordered_json capabilities = {
      {"file_manager", c.file_manager},
      {"tray", c.tray},
      {"autostart", c.autostart},
      {"updates", update_source_name(c.updates)},
      {"browser_capture", c.browser_capture},
      {"mcp", c.mcp},
      {"quit", c.quit},
      {"folder_picker", c.folder_picker},
      {"share_intake", c.share_intake},
      {"haptics", c.haptics},
      {"icon_service", c.icon_service},
      {"feedback", c.feedback},
  };
  nlohmann::ordered_json record = {{"platform", platform_name(info.platform)}, {"capabilities", capabilities}};
  return record.dump();
}

// The JSON serves as a JavaScript object literal. defineProperty leaves `writable` false when it
// is not named, so the page cannot assign another value. Running the script twice in one window
// throws, since the second object is a different one.
std::string capabilities_init_script(const AppInfo& info) {
  // Freezing only the outer object would leave `capabilities` writable; freeze every level.
  return "Object.defineProperty(window, '__TESSALY__', { value: (function freeze(o) { "
         "for (const v of Object.values(o)) if (v && typeof v === 'object') freeze(v); "
         "return Object.freeze(o); })(" +
         app_info_json(info) + "), configurable: false });";
}

} // namespace tessalytack::capabilities
