// The records of the JSON library file that the export writes and a restore reads back.
// Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessalytack::records {

// One collection as the file carries it: by uid, with its parent's uid instead of a row id.
struct JsonCollection {
  std::string uid;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::string created_at;
  // Place among the siblings that have a position key, from 0; absent without a key.
  std::optional<std::int64_t> position;
  // Absent at the top level.
  std::optional<std::string> parent;
  bool operator==(const JsonCollection&) const = default;
};

constexpr auto json_form(std::type_identity<JsonCollection>) {
  using C = JsonCollection;
  return record<C>("JsonCollection", field("uid", &C::uid), field("name", &C::name), field("color", &C::color),
                   field("icon", &C::icon), field("created_at", &C::created_at),
                   field("position", &C::position, Rule::left_out | Rule::defaulted),
                   field("parent", &C::parent, Rule::left_out | Rule::defaulted));
}

} // namespace tessalytack::records
