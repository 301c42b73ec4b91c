// The view the browser extension searches in: the whole library, the inbox, the favourites, or
// one collection with the collections inside it. Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <variant>

namespace tessalytack::records {

struct FilterAll {};
struct FilterInbox {};
struct FilterFavorites {};
struct FilterCollection {
  std::int64_t id = 0;
};

constexpr auto json_form(std::type_identity<FilterCollection>) {
  return record<FilterCollection>("FilterCollection", field("id", &FilterCollection::id));
}

struct Filter : std::variant<FilterAll, FilterInbox, FilterFavorites, FilterCollection> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<Filter>) {
  return tagged<Filter>("Filter", "kind", "All", "Inbox", "Favorites", "Collection");
}

} // namespace tessalytack::records
