// The program's half of the page bridge: one script message handler with reply, fed only by the
// relay in the bridge's own script world, handing commands to the dispatcher and shell operations
// to the window, and pushing events to the page. Main thread only, except emit().
#pragma once

#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "desktop/interface_view.hpp"
#include "desktop/main_window.hpp"
#include "events/event_sink.hpp"
#include "interface/app_context.hpp"

#include <string>

namespace tessalytack::desktop {

class Bridge final : public events::EventSink {
public:
  // Installs the page's scripts and the message handler; call before the interface loads.
  // Commands take their managed states from `states` and run on `runtime`, which must outlive
  // the bridge.
  Bridge(InterfaceView& view, MainWindow& window, const interface::AppContext& context,
         std::span<const commands::CommandDescriptor> table, commands::States& states, io::Runtime& runtime);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Any thread: queued to the main loop behind every answer and event before it.
  void emit(events::EventName event, commands::Json payload) override;
  void emit_text(events::EventName event, std::string payload) override;

  // The application handle the commands receive; its exit is set by the shell.
  commands::App& app() { return app_; }

private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_operation(const commands::Json& request, commands::Reply reply);

  // Constant after construction.
  InterfaceView& view_;
  MainWindow& window_;
  const interface::AppContext& context_;
  commands::App app_;
  commands::Dispatcher dispatcher_;
};

} // namespace tessalytack::desktop
