/*
 * Keeps the rules of the JSON tree: an integer that is not negative is stored unsigned, and an
 * object built by Value::object is sorted with each name once. find needs that order for its
 * binary search, so members edited through data() have to go through sort_members again.
 */
#include "sync/protocol/json/value.hpp"

#include <algorithm>

namespace tessalytack::sync::json {

// Equality compares the stored kind as well, so without this a signed 5 would differ from a parsed
// 5.
Value::Value(std::int64_t value) {
  if (value < 0)
    data_ = value;
  else
    data_ = static_cast<std::uint64_t>(value);
}

Value Value::object(std::vector<Member> members) {
  sort_members(members);
  return Value(ObjectTag{}, std::move(members));
}

const Value* Value::find(std::string_view name) const {
  const auto* object = members();
  if (object == nullptr)
    return nullptr;
  const auto at = std::lower_bound(object->begin(), object->end(), name,
                                   [](const Member& member, std::string_view wanted) { return member.name < wanted; });
  // lower_bound gives the first name not below the wanted one, which may be a different name or
  // the end.
  if (at == object->end() || at->name != name)
    return nullptr;
  return &at->value;
}

std::string_view Value::kind_name() const {
  // The numbers are positions in Value::Data, so reordering its alternatives means changing these
  // cases.
  switch (data_.index()) {
  case 0:
    return "null";
  case 1:
    return "a boolean";
  case 2:
  case 3:
    return "an integer";
  case 4:
    return "a floating-point number";
  case 5:
    return "a string";
  case 6:
    return "an array";
  default:
    return "an object";
  }
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

void sort_members(Object& members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  // Of equal names the stable sort keeps text order: keep the last of each run.
  std::size_t kept = 0;
  // With b:1, a:2, b:3 the sort gives a:2, b:1, b:3. The first b is skipped, b:3 moves to index 1,
  // and the resize leaves two members.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name)
      continue;
    // Avoids moving a member onto itself, which could lose its contents.
    if (kept != i)
      members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

} // namespace tessalytack::sync::json
