/*
 * Decides by entity and field number whether a received text may be stored. rule_of picks the
 * rule, and remote_text_allowed applies the size bound first and then the rule. Where the library
 * has a normal form, a text passes only if it already equals that form; nothing is corrected here.
 */
#include "sync/apply/remote_values.hpp"

#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/web_link.hpp"
#include "values/rfc3339.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <array>

namespace tessalytack::sync {

namespace {

// Line and Text differ only in their size bound.
enum class Rule { Line, Text, WebLink, Timestamp, CollectionName, TagName };

// By bookmark field number; see kBookmarkFields.
constexpr std::array<Rule, 17> kBookmarkRules = {
    Rule::WebLink,   Rule::Line,      Rule::Text,      Rule::WebLink,   Rule::WebLink, Rule::Text,
    Rule::Line,      Rule::Line,      Rule::Timestamp, Rule::Timestamp, Rule::Line,    Rule::Line,
    Rule::Timestamp, Rule::Timestamp, Rule::Line,      Rule::Timestamp, Rule::Line};

Rule rule_of(const RecordTable& table, std::size_t field) {
  switch (table.entity) {
  case EntityKind::Bookmark:
    // Entries 6, 7 and 14 are placeholders as far as convert_value goes, which handles those
    // fields before it asks for a text rule.
    return field < kBookmarkRules.size() ? kBookmarkRules[field] : Rule::Line;
  case EntityKind::Collection:
    return field == 0 ? Rule::CollectionName : Rule::Line;
  case EntityKind::Tag:
    return Rule::TagName;
  case EntityKind::Feed:
    return field == 0 ? Rule::WebLink : Rule::Line;
  case EntityKind::Link:
    break;
  }
  return Rule::Line;
}

} // namespace

bool remote_text_allowed(const RecordTable& table, std::size_t field, std::string_view text) {
  const Rule rule = rule_of(table, field);
  // The size is in bytes and the bound is included: a title of 65,536 bytes passes, one of 65,537
  // does not.
  if (text.size() > (rule == Rule::Text ? kMostRemoteTextBytes : kMostRemoteLineBytes))
    return false;
  switch (rule) {
  case Rule::Line:
  case Rule::Text:
    return true;
  case Rule::WebLink: {
    // The library stores an address only in the form the check answers, so anything else did
    // not come from a library.
    const auto link = library::check_web_link(text);
    return link && *link == text;
  }
  case Rule::Timestamp: {
    const auto stamp = values::parse_timestamp_text(text);
    return stamp && *stamp == text;
  }
  case Rule::CollectionName:
    return !text.empty() && values::trim_white_space(text) == text;
  case Rule::TagName: {
    const auto form = library::tag_name_form(text);
    return form && *form == text;
  }
  }
  return false;
}

} // namespace tessalytack::sync
