// The one dispatcher through which the page's command calls reach the program: a fixed table of
// command descriptors maps each name to its runner; a name outside it is refused before anything
// runs. invoke() runs on the thread that delivers calls (the main thread in the program); a Reply
// may be answered from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::commands {

using Json = nlohmann::ordered_json;

class App;
class States;

// Where the answer of one call goes. Exactly one of the two is called, once.
class ReplyTarget {
public:
  virtual ~ReplyTarget() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
  // An answer that comes already written as JSON text, because it is too large to build twice.
  // A target that sends text on passes it as it is; this one reads it back into a value.
  virtual void resolve_text(std::string json);
};

// A command's answer written as JSON text by the command itself, exactly as the value's own JSON
// form would be written.
struct AnswerText {
  std::string json;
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
  void resolve_text(std::string json);

private:
  std::unique_ptr<ReplyTarget> target_;
};

struct Call {
  std::string name;
  // The object the page sent; anything else reads as an object without members.
  Json args;
  Reply reply;
};

// Main-thread commands run to completion on the thread that delivers the call; task commands
// run on the task runtime's workers.
enum class Runs : std::uint8_t { main, task };

// Reads the parameters, runs the body and answers the call exactly once.
using Runner = void (*)(Call call, const App& app);

// A managed state that a command takes: its parameter name and whether a registry holds a state
// of its type.
struct StateNeed {
  std::string_view parameter;
  bool (*registered)(const States& states) = nullptr;
};

// One command, fixed at build time; made by on_main<…>/as_task<…> (commands/command.hpp).
struct CommandDescriptor {
  std::string_view name;
  Runs runs = Runs::task;
  // Parameter names in declaration order: JSON keys in camelCase, or the names of the
  // application handle (`app`) and of managed states, which are never read from the arguments.
  std::span<const std::string_view> parameters;
  Runner run = nullptr;
  // The parameters that are managed states, in declaration order.
  std::span<const StateNeed> states;
  // The JSON keys alone, in the same order: what the page sends (the page's catalogue is
  // generated from these).
  std::span<const std::string_view> arguments;
};

// The program's command table.
[[nodiscard]] std::span<const CommandDescriptor> command_table();

// One text for each state a command of `table` takes that `states` lacks, in table order: the
// commands would refuse every call, so a program that starts this way is built wrong.
[[nodiscard]] std::vector<std::string> unregistered_states(std::span<const CommandDescriptor> table,
                                                           const States& states);

// The rejection text for a name that is not in the table, with the name as the page sent it.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

class Dispatcher {
public:
  static constexpr std::size_t kShortestName = 4;
  static constexpr std::size_t kLongestName = 26;

  // `app` must outlive every call, also the tasks still running.
  Dispatcher(std::span<const CommandDescriptor> table, const App& app);

  // The descriptor whose name equals `name` byte for byte: no case folding, no trimming, no
  // allocation.
  [[nodiscard]] const CommandDescriptor* find(std::string_view name) const;

  // When the name is in the table, moves the call into its runner and gives true; the command
  // answers exactly once. Otherwise leaves the call untouched and gives false.
  [[nodiscard]] bool invoke(Call& call) const;

  const App& app() const { return app_; }

private:
  // Constant after construction: the descriptors grouped by the byte length of their names.
  std::array<std::vector<const CommandDescriptor*>, kLongestName + 1> by_length_;
  const App& app_;
};

} // namespace tessalytack::commands
