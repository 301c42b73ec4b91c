// The one dispatcher through which the page's command calls reach the program: a fixed table maps
// each name to its runner; a name outside it is refused before anything runs.
// invoke() runs on the main thread; a Reply may be answered from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::library_open {
class LibraryOpen;
}

namespace tessalytack::commands {

using Json = nlohmann::ordered_json;

// Where the answer of one call goes. Exactly one of the two is called, once.
class ReplyTarget {
public:
  virtual ~ReplyTarget() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// The one-shot answer of a call. A Reply dropped without an answer rejects its call, so the page
// never waits for an answer that cannot come.
class Reply {
public:
  explicit Reply(std::unique_ptr<ReplyTarget> target) : target_(std::move(target)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  void resolve(Json value);
  void reject(Json value);

private:
  std::unique_ptr<ReplyTarget> target_;
};

struct Call {
  std::string name;
  Json args;
  Reply reply;
};

// Events pushed to the page, named in kebab-case, each with its JSON payload. Any thread; the
// shell delivers them in the order they were emitted.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

// What every runner may use besides its call.
struct CommandContext {
  EventSink& events;
  // The library and its opening; none where no library is managed.
  library_open::LibraryOpen* library = nullptr;
};

using Runner = void (*)(Call call, const CommandContext& context);

struct CommandEntry {
  std::string_view name;
  Runner run;
};

// The program's command table.
std::span<const CommandEntry> command_table();

// The rejection text for a name that is not in the table, with the name as the page sent it.
std::string command_not_found_text(std::string_view name);

class Dispatcher {
public:
  Dispatcher(std::span<const CommandEntry> table, CommandContext context) : table_(table), context_(context) {}

  // The entry whose name equals `name` byte for byte: no case folding, no trimming.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const;

  // When the name is in the table, moves the call into its runner and gives true; the runner
  // answers exactly once. Otherwise leaves the call untouched and gives false.
  [[nodiscard]] bool invoke(Call& call) const;

private:
  // Constant after construction.
  std::span<const CommandEntry> table_;
  CommandContext context_;
};

} // namespace tessalytack::commands
