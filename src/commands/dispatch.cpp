#include "commands/dispatch.hpp"


#include <algorithm>

namespace tessalytack::commands {
namespace {

// Every command name is 4 to 26 bytes long; anything else is refused without comparing.
constexpr std::size_t kShortestName = 4;
constexpr std::size_t kLongestName = 26;

} // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (target_)
      target_->reject(Json("the call was replaced before it was answered"));
    target_ = std::move(other.target_);
  }
  return *this;
}

Reply::~Reply() {
  if (target_)
    target_->reject(Json("the command ended without an answer"));
}

void Reply::resolve(Json value) {
  if (auto target = std::move(target_))
    target->resolve(std::move(value));
}

void Reply::reject(Json value) {
  if (auto target = std::move(target_))
    target->reject(std::move(value));
}

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName)
    return nullptr;
  auto found = std::ranges::find(table_, name, &CommandEntry::name);
  return found == table_.end() ? nullptr : &*found;
}

bool Dispatcher::invoke(Call& call) const {
  const CommandEntry* entry = find(call.name);
  if (!entry)
    return false;
  entry->run(std::move(call), context_);
  return true;
}

} // namespace tessalytack::commands
