// The query record of the library view as the page builds it: every flag as the page sends it,
// newest first (or the order asked for), 100 a page, the date-group starts (today, yesterday,
// six days back: local midnights written in UTC, as Date.toISOString() writes them) as `since`.
// The benchmark's thread.
#pragma once

#include "commands/dispatch.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace tessalytack::bench {

inline commands::Json group_starts() {
  commands::Json starts = commands::Json::array();
  const std::time_t now = std::time(nullptr);
  for (int back : {0, 1, 6}) {
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_mday -= back;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&local);
    std::tm utc{};
    gmtime_r(&midnight, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    starts.push_back(text);
  }
  return starts;
}

// The arguments of get_bookmarks for the view's first page in `sort`, with `search` when not
// empty; the date-group starts go only with the orders the page groups by date (newest, oldest).
inline commands::Json window_query(const std::string& search, std::string_view sort = "newest") {
  commands::Json query = {{"only_collection", false}, {"only_favorites", false}, {"only_inbox", false},
                          {"only_trash", false},      {"only_reading", false},   {"only_offline", false},
                          {"only_feed", false}};
  if (!search.empty())
    query["search"] = search;
  query["sort"] = sort;
  query["limit"] = 100;
  if (sort == "newest" || sort == "oldest")
    query["since"] = group_starts();
  return commands::Json{{"query", query}};
}

// The arguments of the page's next page after `first`'s: the same filters and sort with the
// cursor of the page before, and no `since`.
inline commands::Json window_next_query(commands::Json first, const commands::Json& after) {
  commands::Json& query = first.at("query");
  query.erase("since");
  query["after"] = after;
  return first;
}

} // namespace tessalytack::bench
