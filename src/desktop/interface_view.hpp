// The web view that shows the embedded interface. It loads only the interface scheme: every
// navigation elsewhere and every new window is refused. Main thread only.
#pragma once

#include "desktop/gobject_ptr.hpp"

#include <webkit2/webkit2.h>

namespace tessalytack::desktop {

enum class Automation { off, on };

class InterfaceView {
public:
  InterfaceView(WebKitWebContext* context, Automation automation);
  ~InterfaceView();
  InterfaceView(const InterfaceView&) = delete;
  InterfaceView& operator=(const InterfaceView&) = delete;

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_.get(); }
  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  void load_interface();

private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

  GObjectPtr<WebKitUserContentManager> content_;
  WebKitWebView* view_; // floating until the window takes it; we keep our own reference
};

// Whether the address belongs to the interface: the scheme tack with the host localhost.
[[nodiscard]] bool is_interface_address(const char* uri);

} // namespace tessalytack::desktop
