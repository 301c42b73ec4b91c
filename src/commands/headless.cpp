/*
 * Gives callers without a page a blocking way to run a command: the reply fulfils a promise and
 * the calling thread waits on its future. The recording sink gathers events under one mutex, so
 * commands may emit from other threads while a caller reads.
 */
#include "commands/headless.hpp"

#include "records/json_document.hpp"

#include <future>
#include <memory>

namespace tessalytack::commands {
namespace {

// Holds only a reference, so the promise must outlive it; a second answer would make set_value
// throw.
class PromisedAnswer final : public ReplyTarget {
public:
  explicit PromisedAnswer(std::promise<CallAnswer>& promise) : promise_(promise) {}
  void resolve(Json value) override { promise_.set_value(CallAnswer{true, std::move(value)}); }
  void reject(Json value) override { promise_.set_value(CallAnswer{false, std::move(value)}); }

private:
  std::promise<CallAnswer>& promise_;
};

} // namespace

CallAnswer call_command(const Dispatcher& dispatcher, std::string_view name, Json args) {
  std::promise<CallAnswer> promise;
  std::future<CallAnswer> answer = promise.get_future();
  Call call{std::string(name), std::move(args), Reply(std::make_unique<PromisedAnswer>(promise))};
  // An unknown name must be rejected here, since otherwise nothing fulfils the promise and get()
  // waits forever.
  if (!dispatcher.invoke(call))
    call.reply.reject(Json(command_not_found_text(call.name)));
  return answer.get();
}

CallAnswer call_command_text(const Dispatcher& dispatcher, std::string_view name, std::string_view args) {
  auto parsed = records::parse_json(args);
  if (!parsed)
    return CallAnswer{false, Json(std::move(parsed.error().message))};
  return call_command(dispatcher, name, std::move(*parsed));
}

void RecordingSink::emit(events::EventName event, Json payload) {
  const std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(events::event_name(event)), std::move(payload));
}

std::vector<std::pair<std::string, Json>> RecordingSink::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::pair<std::string, Json>> RecordingSink::take() {
  const std::lock_guard lock(mutex_);
  // The exchange leaves an empty list, so each event is taken once.
  return std::exchange(events_, {});
}

} // namespace tessalytack::commands
