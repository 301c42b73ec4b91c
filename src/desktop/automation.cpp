#include "desktop/automation.hpp"

#include <algorithm>
#include <cstdio>

namespace tessalytack::desktop {
namespace {

struct AutomationData {
  std::string name;
  std::string version;
  InterfaceView* view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<AutomationData*>(data)->view->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* data = static_cast<AutomationData*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, data->name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(data->version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
    webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

} // namespace

Automation automation_requested(std::span<const std::string> args) {
  return std::ranges::find(args, kAutomationFlag) != args.end() ? Automation::on : Automation::off;
}

void allow_automation(WebKitWebContext* context, const interface::AppRecord& app, InterfaceView& view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* data = new AutomationData{std::string(app.product_name), std::string(app.version), &view};
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), data,
      [](gpointer pointer, GClosure*) { delete static_cast<AutomationData*>(pointer); }, GConnectFlags{});
}

} // namespace tessalytack::desktop
