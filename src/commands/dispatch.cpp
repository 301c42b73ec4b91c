/*
 * Finds the runner for a command name, hands the call over to it, and sees to it that a call gets
 * one answer. A Dispatcher sorts the table by name length once; after that find() compares a name
 * only with those of equal length, and invoke() moves the whole call, with its Reply, into the
 * runner. From there the Reply owns the target: the first answer takes the target out, and a Reply
 * that is dropped or overwritten while still holding one rejects the call. unregistered_states()
 * checks the table against the registered states separately, without running a command.
 */
#include "commands/dispatch.hpp"

#include <cstring>

namespace tessalytack::commands {
namespace {

// Copying through memcpy lets the word start at any address, which the overlapping tail loads
// need; reading through a cast pointer would break the alignment and aliasing rules. The caller
// must make sure that sizeof(Word) bytes are readable. Byte order does not matter, since the words
// are only tested for equality.
template <class Word> Word load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Compares two texts of the same length, 4 to 26 bytes, as whole machine words; the tail is read
// by a load that overlaps the words before it, so no byte is compared on its own.
bool same_bytes(const char* a, const char* b, std::size_t length) {
  // Two 4-byte loads cover 4 to 7 bytes. With length 7 they read bytes 0-3 and 3-6, sharing byte
  // 3; with length 4 both read the same bytes. A shorter text would make the loads leave the text,
  // which is why find() turns such names away first.
  if (length < 8)
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + length - 4) == load<std::uint32_t>(b + length - 4);
  // The same pattern with 8-byte words for 8 to 15 bytes: with length 15 the loads read bytes 0-7
  // and 7-14.
  if (length < 16)
    return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
           load<std::uint64_t>(a + length - 8) == load<std::uint64_t>(b + length - 8);
  // Here the first 16 and the last 16 bytes are compared. With length 26 the loads start at 0, 8,
  // 10 and 18, so bytes 10-15 are read twice and none is missed. Four loads reach up to 32 bytes;
  // beyond that a gap would open in the middle, so a longest name above 32 needs another step
  // here.
  return load<std::uint64_t>(a) == load<std::uint64_t>(b) && load<std::uint64_t>(a + 8) == load<std::uint64_t>(b + 8) &&
         load<std::uint64_t>(a + length - 16) == load<std::uint64_t>(b + length - 16) &&
         load<std::uint64_t>(a + length - 8) == load<std::uint64_t>(b + length - 8);
}

} // namespace

// The defaulted move would destroy the old target without answering it, so the assignment is
// written out to settle the old call before the new one takes its place.
Reply& Reply::operator=(Reply&& other) noexcept {
  // Moving a Reply onto itself must change nothing; without this test the call it still holds
  // would be rejected.
  if (this != &other) {
    // An empty target means that the earlier call was answered or moved away already, so there is
    // nothing to reject.
    if (target_)
      target_->reject(Json("the call was replaced before it was answered"));
    // The move leaves `other` empty, so its destructor stays silent and only this Reply can answer
    // the call. The old target is destroyed here, after its rejection.
    target_ = std::move(other.target_);
  }
  return *this;
}

// The target is still set only if nothing answered the call and the Reply was not moved from. This
// catches a runner that returns early or unwinds through an exception, as well as a call that is
// destroyed before it is run.
Reply::~Reply() {
  if (target_)
    target_->reject(Json("the command ended without an answer"));
}

// Taking the target out before using it makes the answer one-shot: `target_` is already empty
// while the target runs, so a later resolve(), reject() or the destructor finds nothing to answer.
// This holds even if the target throws. A second answer is dropped silently.
void Reply::resolve(Json value) {
  if (auto target = std::move(target_))
    target->resolve(std::move(value));
}

// Takes the target out as resolve() does, then leaves it to the target whether the text is passed
// on or parsed.
void Reply::resolve_text(std::string json) {
  if (auto target = std::move(target_))
    target->resolve_text(std::move(json));
}

// The fallback for targets that do not override it: the text goes through the parser and ends in
// the target's own resolve() or reject(), never both.
void ReplyTarget::resolve_text(std::string json) {
  // With the last argument false, the parser reports bad text through a discarded value instead of
  // an exception. Empty text counts as bad, while the text `null` is a valid answer.
  Json value = Json::parse(json, nullptr, false);
  if (value.is_discarded())
    return reject(Json("the command wrote an answer that is not JSON"));
  resolve(std::move(value));
}

// Uses up the target just as resolve() does, so a rejection that comes after an answer has no
// effect.
void Reply::reject(Json value) {
  if (auto target = std::move(target_))
    target->reject(std::move(value));
}

// An empty result means that every state the table names is registered. A state missing for two
// commands is listed twice, once with each command's name, because nothing is merged.
std::vector<std::string> unregistered_states(std::span<const CommandDescriptor> table, const States& states) {
  std::vector<std::string> missing;
  // `registered` is called without a test for null, so each StateNeed in the table must carry its
  // function.
  for (const CommandDescriptor& command : table)
    for (const StateNeed& need : command.states)
      if (!need.registered(states))
        missing.push_back("the state `" + std::string(need.parameter) + "` of command `" + std::string(command.name) +
                          "` is not registered");
  return missing;
}

// The name is inserted unchanged, without quotes or escaping: `undoo` gives `Command undoo not
// found`.
std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

// Keeps pointers into `table` and a reference to `app`, so both must outlive the dispatcher; a
// table built as a temporary would leave the pointers dangling.
Dispatcher::Dispatcher(std::span<const CommandDescriptor> table, const App& app) : app_(app) {
  // The length test keeps the index inside `by_length_` and upholds the least length that
  // same_bytes() needs. A descriptor outside the limits is skipped, and calls to it end as not
  // found.
  for (const CommandDescriptor& descriptor : table)
    if (descriptor.name.size() >= kShortestName && descriptor.name.size() <= kLongestName)
      by_length_[descriptor.name.size()].push_back(&descriptor);
}

const CommandDescriptor* Dispatcher::find(std::string_view name) const {
  // This has to come first: a longer name would index past the array, and a shorter one is below
  // what same_bytes() can read.
  if (name.size() < kShortestName || name.size() > kLongestName)
    return nullptr;
  // Names in one group have equal length, so same_bytes() needs only one length for both sides.
  // `get_tags` and `sign_out`, both 8 bytes, share a group, while `undo` is looked up under 4.
  for (const CommandDescriptor* candidate : by_length_[name.size()])
    if (same_bytes(candidate->name.data(), name.data(), name.size()))
      return candidate;
  return nullptr;
}

// True says only that the runner took the call, not that the command succeeded or has finished;
// its result comes through the Reply.
bool Dispatcher::invoke(Call& call) const {
  const CommandDescriptor* descriptor = find(call.name);
  // The call still holds its Reply here, so the caller can reject it with
  // command_not_found_text(). If it just drops the call, the Reply's destructor rejects it with
  // the general text.
  if (!descriptor)
    return false;
  // The runner takes the Call by value, so name, arguments and Reply all leave the caller's
  // object, which must not be used for an answer afterwards. `descriptor` points into the table
  // and not into the call, so the move does not affect it.
  descriptor->run(std::move(call), app_);
  return true;
}

} // namespace tessalytack::commands
