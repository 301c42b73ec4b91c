/*
 * Carries calls from the page into the program, and answers and events back. A message arrives in
 * on_message(); handle() wraps WebKit's reply in a PageReply, checks the view's address, parses
 * the text and passes it to run_shell_operation() or to the dispatcher. PageReply and emit_text()
 * both hand their text to post_to_main(), the one queue that keeps answers and events in order and
 * brings them to the main thread. The constructor sets up the scripts and the handler, and the
 * destructor takes the handler down again.
 */
#include "desktop/bridge.hpp"

#include "capabilities.hpp"
#include "commands/events.hpp"
#include "desktop/bridge_protocol.hpp"
#include "desktop/main_loop.hpp"
#include "records/json_document.hpp"
#include "shell/feedback.hpp"
#include "shell/updates/updates.hpp"

#include <algorithm>
#include <cassert>
#include <memory>

namespace tessalytack::desktop {
namespace {

using commands::Json;

// Compact output. Bytes that are not valid UTF-8 are replaced, because the library's default
// handler would throw on them.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The member of an object, or null when the value is no object or lacks it.
const Json& member(const Json& value, const char* key) {
  // Static, so the reference returned stays valid. As it is no object itself, lookups can be
  // nested: a missing outer member makes the inner one null too.
  static const Json absent;
  if (!value.is_object())
    return absent;
  auto found = value.find(key);
  return found == value.end() ? absent : *found;
}

struct ScriptReplyDeleter {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyDeleter>;

// Answers one page call with the envelope the relay unwraps. The answer goes through the main
// queue even from the main thread, so answers and events reach the page in the order they were made.
class PageReply final : public commands::ReplyTarget {
public:
  // Takes its own references, because a command may answer after WebKit's signal handler has
  // returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::retain(context)) {}
  ~PageReply() override {
    // The handles are released on the main thread only; see deliver().
    if (reply_)
      post_to_main([reply = std::move(reply_), context = std::move(context_)]() mutable {});
  }

  void resolve(Json value) override { deliver(json_text(Json{{"ok", true}, {"value", std::move(value)}})); }
  void reject(Json value) override { deliver(json_text(Json{{"ok", false}, {"error", std::move(value)}})); }
  // The same envelope around the text, put in place in the text's own buffer: a large answer is
  // not copied again.
  void resolve_text(std::string json) override {
    // The text "[1,2]" becomes {"ok":true,"value":[1,2]}. It is not parsed here, so it must be
    // valid JSON already; otherwise the page cannot read the envelope and rejects the call.
    json.insert(0, R"({"ok":true,"value":)");
    json += '}';
    deliver(std::move(json));
  }

private:
  void deliver(std::string text) {
    // Moving the handles into the task makes this good for one answer, and lets them be released
    // on the main thread when the task is destroyed.
    post_to_main([reply = std::move(reply_), context = std::move(context_), text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context.get(), text.c_str());
      webkit_script_message_reply_return_value(reply.get(), value);
      g_object_unref(value);
    });
  }

  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  // The copy supplies the terminating zero that WebKit needs and a string_view does not promise. A
  // null world means the page's own script world.
  const std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

} // namespace

Bridge::Bridge(InterfaceView& view, MainWindow& window, const interface::AppContext& context,
               std::span<const commands::CommandDescriptor> table, commands::States& states, io::Runtime& runtime)
    : view_(view), window_(window), context_(context), app_(*this, states, runtime), dispatcher_(table, app_) {
  assert(on_main_thread());
  WebKitUserContentManager* content = view_.content();
  const auto updates = states.find<shell::updates::Updates>();
  const auto updater = updates && shell::updates::updater_configured(updates->setup())
                           ? capabilities::Updater::configured
                           : capabilities::Updater::absent;
  const auto feedback_service = states.find<shell::FeedbackService>();
  const auto feedback = feedback_service && !feedback_service->host.empty() ? capabilities::FeedbackHost::configured
                                                                            : capabilities::FeedbackHost::absent;
  add_script(content, capabilities::capabilities_init_script(capabilities::app_info(updater, feedback)), nullptr);
  add_script(content, kPageBridgeScript, nullptr);
  add_script(content, kRelayScript, kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The name after "::" limits the signal to this handler, and the relay script spells the same
  // name out.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
}

Bridge::~Bridge() {
  webkit_user_content_manager_unregister_script_message_handler_in_world(view_.content(), kBridgeHandler, kBridgeWorld);
  // The connection holds a bare pointer to this bridge, so it must not outlive it.
  g_signal_handlers_disconnect_by_data(view_.content(), this);
}

void Bridge::emit(events::EventName event, Json payload) { emit_text(event, json_text(payload)); }

void Bridge::emit_text(events::EventName event, std::string payload) {
  std::string script = commands::event_script(event, payload);
  post_to_main([this, script = std::move(script)] {
    // Runs in the bridge's world because the relay defines its event delivery function there, out
    // of the page's reach. Without a callback, a failed script goes unreported.
    webkit_web_view_evaluate_javascript(view_.view(), script.c_str(), -1, kBridgeWorld, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  // TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
  return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* script_reply) {
  // Made before the checks, so that each refusal below can answer the page.
  commands::Reply reply(std::make_unique<PageReply>(script_reply, jsc_value_get_context(value)));
  // The relay only runs in the interface's top frame; this also holds while a load is under way.
  if (!is_interface_address(webkit_web_view_get_uri(view_.view()))) {
    reply.reject(Json("the bridge answers only the interface"));
    return;
  }
  Json request;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    auto parsed = records::parse_json(text.get());
    if (!parsed) {
      reply.reject(Json("the bridge received an unreadable message: " + parsed.error().message));
      return;
    }
    request = std::move(*parsed);
  }
  // Catches messages that were no string, which left request null, as well as valid JSON of
  // another kind, such as [1] or 5.
  if (!request.is_object()) {
    reply.reject(Json("the bridge received an unreadable message"));
    return;
  }
  const Json& kind = member(request, "kind");
  if (kind == "shell") {
    run_shell_operation(request, std::move(reply));
    return;
  }
  const Json& command = member(request, "command");
  if (kind != "invoke" || !command.is_string()) {
    reply.reject(Json("the bridge received an unreadable message"));
    return;
  }
  // The arguments are moved, never copied: a copy recurses once per level of their nesting.
  auto args = request.find("args");
  commands::Call call{command.get<std::string>(), args == request.end() ? Json() : std::move(*args), std::move(reply)};
  // On false the reply must still be in call, as it is used here to reject.
  if (!dispatcher_.invoke(call))
    call.reply.reject(Json(commands::command_not_found_text(call.name)));
}

void Bridge::run_shell_operation(const Json& request, commands::Reply reply) {
  using interface::ShellOperation;
  const Json& name = member(request, "operation");
  std::optional<ShellOperation> operation =
      name.is_string() ? interface::shell_operation_named(name.get<std::string>()) : std::nullopt;
  // Unknown names and operations that were not granted get the same answer.
  if (!operation || std::ranges::find(context_.granted, *operation) == context_.granted.end()) {
    reply.reject(Json("the shell operation " + (name.is_string() ? name.get<std::string>() : "?") + " is not allowed"));
    return;
  }
  // Cases that break are answered with null after the switch. Those that return have already
  // answered, and a second answer would find the reply moved away.
  switch (*operation) {
  case ShellOperation::app_version:
    reply.resolve(Json(context_.app.version));
    return;
  case ShellOperation::window_close:
    window_.close();
    break;
  case ShellOperation::window_minimize:
    window_.minimize();
    break;
  case ShellOperation::window_toggle_maximize:
    window_.toggle_maximize();
    break;
  case ShellOperation::window_start_dragging:
    window_.start_dragging();
    break;
  case ShellOperation::window_is_maximized:
    reply.resolve(Json(window_.is_maximized()));
    return;
  case ShellOperation::window_is_visible:
    reply.resolve(Json(window_.is_visible()));
    return;
  case ShellOperation::window_set_theme: {
    // A missing "args" or "theme" reads as null and so acts like an explicit null. Another value,
    // such as "blue" or 3, is rejected before the window is touched.
    const Json& theme = member(member(request, "args"), "theme");
    if (theme == "light" || theme == "dark")
      window_.set_theme(theme.get<std::string>());
    else if (theme.is_null())
      window_.set_theme(std::nullopt);
    else {
      reply.reject(Json("the theme must be \"light\", \"dark\" or null"));
      return;
    }
    break;
  }
  }
  reply.resolve(Json(nullptr));
}

} // namespace tessalytack::desktop
