/*
 * Creates the web view and confines it to the embedded interface. Navigations pass through the
 * policy handler, which admits an address only if is_interface_address accepts it, and requests
 * for new windows are turned down. The first load goes through the same check, so the interface's
 * origin and that function must agree.
 */
#include "desktop/interface_view.hpp"

#include "desktop/main_loop.hpp"
#include "interface/app_context.hpp"

#include <cassert>
#include <string>

namespace tessalytack::desktop {

bool is_interface_address(const char* uri) {
  if (!uri)
    return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed)
    return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // A port of -1 means the address names none. The scheme and host point into `parsed`, so the
  // comparison must finish before it is released.
  bool ours = scheme && host && std::string_view(scheme) == interface::kInterfaceScheme &&
              std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return ours;
}

InterfaceView::InterfaceView(WebKitWebContext* context, Automation automation)
    : content_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
  assert(on_main_thread());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  if (automation == Automation::on)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The context, content manager and automation flag can be set only while the view is
  // constructed, hence g_object_new with properties instead of setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_.get(), "settings", settings, "is-controlled-by-automation",
                                       automation == Automation::on, nullptr));
  g_object_unref(settings);
  // Turns the floating reference into one of our own, so the view stays valid whatever its
  // container does. The destructor gives it back.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
}

InterfaceView::~InterfaceView() {
  // Others may still hold the view, so handlers carrying `this` are removed first.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void InterfaceView::load_interface() {
  const std::string address = std::string(interface::kInterfaceOrigin) + "/";
  webkit_web_view_load_uri(view_, address.c_str());
}

gboolean InterfaceView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    // Main frame and subframes alike: only the interface itself may ever be loaded, so no other
    // page can reach the bridge. Links open outside through the opener command.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_interface_address(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision is made; without it the default handling would follow.
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    webkit_policy_decision_ignore(decision);
    return TRUE;
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    // Falls through to FALSE, which leaves responses to WebKit's default policy. Their navigation
    // has already been admitted above.
    break;
  }
  return FALSE;
}

// Null tells WebKit that no view was made for the new window, so nothing opens.
GtkWidget* InterfaceView::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

} // namespace tessalytack::desktop
