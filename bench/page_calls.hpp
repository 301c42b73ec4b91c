// What the window's bridge makes of a call's answer and of the events on the way to the page,
// made here as the bridge makes them: each event the script the page is handed, each answer the
// text the page receives. A benchmark that times calls as the window makes them uses these.
#pragma once

#include "commands/dispatch.hpp"
#include "commands/events.hpp"
#include "events/event_sink.hpp"
#include "records/json_form.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace tessalytack::bench {

// Makes each event into the page's script, then drops it. Any thread.
class PageEvents final : public events::EventSink {
public:
  void emit(events::EventName event, commands::Json payload) override {
    emit_text(event, records::compact_json(payload));
  }
  void emit_text(events::EventName event, std::string payload) override {
    const std::string script = commands::event_script(event, payload);
    handed_ += script.size();
  }

private:
  std::atomic<std::size_t> handed_ = 0;
};

// The answer's text as the page receives it: the bridge's envelope around the value.
class PageAnswer final : public commands::ReplyTarget {
public:
  explicit PageAnswer(std::promise<std::string>& promise) : promise_(promise) {}
  void resolve(commands::Json value) override {
    promise_.set_value(records::compact_json(commands::Json{{"ok", true}, {"value", std::move(value)}}));
  }
  void reject(commands::Json value) override {
    promise_.set_value(records::compact_json(commands::Json{{"ok", false}, {"error", std::move(value)}}));
  }
  void resolve_text(std::string json) override {
    json.insert(0, R"({"ok":true,"value":)");
    json += '}';
    promise_.set_value(std::move(json));
  }

private:
  std::promise<std::string>& promise_;
};

// Calls the command and waits for the text the page would receive.
inline std::string call_page(const commands::Dispatcher& dispatcher, std::string_view name, commands::Json args) {
  std::promise<std::string> promise;
  std::future<std::string> text = promise.get_future();
  commands::Call call{std::string(name), std::move(args), commands::Reply(std::make_unique<PageAnswer>(promise))};
  if (!dispatcher.invoke(call))
    call.reply.reject(commands::Json(commands::command_not_found_text(call.name)));
  return text.get();
}

// The value in a page answer's text; a failed call ends the benchmark.
inline commands::Json page_answer_value(std::string_view name, const std::string& text) {
  commands::Json envelope = commands::Json::parse(text);
  if (!envelope["ok"].get<bool>()) {
    fmt::print(stderr, "{} failed: {}\n", name, envelope["error"].dump());
    std::exit(1);
  }
  return std::move(envelope["value"]);
}

} // namespace tessalytack::bench
