// The tags of a bookmark: the one stored form of a tag name, finding or making a tag, and
// replacing or adding a bookmark's tag links. The bookmark row itself is left alone: callers
// move its revision and updated_at.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessalytack::library {

// Full Unicode lower case of the whole name (so a final capital sigma becomes ς), then one clean
// line; none when nothing is left.
[[nodiscard]] std::optional<std::string> tag_name_form(std::string_view name);

// The id of the tag named exactly `name` (already in its stored form), made when missing. An
// existing tag keeps its uid and creation time.
[[nodiscard]] std::expected<std::int64_t, db::DbError>
get_or_create_tag(db::Connection& connection, std::string_view name, std::string_view created_at);

// Makes the bookmark's links exactly the given names; tags left without bookmarks stay.
[[nodiscard]] std::expected<void, db::DbError> set_bookmark_tags(db::Connection& connection, std::int64_t bookmark_id,
                                                                 std::span<const std::string> names,
                                                                 std::string_view created_at);

// The id of each tag name as given, found or made once for a whole batch of writes rather than
// once for every bookmark that carries it (tag_name_form is costly, and a batch repeats few
// names); none for a name that is no tag.
class TagIds {
public:
  [[nodiscard]] std::expected<std::optional<std::int64_t>, db::DbError>
  id_of(db::Connection& connection, const std::string& given, std::string_view created_at);

private:
  std::unordered_map<std::string, std::optional<std::int64_t>> ids_;
};

struct BookmarkTagNames {
  std::int64_t bookmark_id = 0;
  std::span<const std::string> names;
};

// set_bookmark_tags for many bookmarks at once, with the same result: each distinct name is
// looked up (or made) once, in the order the names first appear, and the links of all the
// bookmarks are removed and added by one statement each.
[[nodiscard]] std::expected<void, db::DbError> set_tags_of_bookmarks(db::Connection& connection,
                                                                     std::span<const BookmarkTagNames> bookmarks,
                                                                     std::string_view created_at);

// Adds links for the given names and keeps the bookmark's other links.
[[nodiscard]] std::expected<void, db::DbError> add_tags_to_bookmark(db::Connection& connection,
                                                                    std::int64_t bookmark_id,
                                                                    std::span<const std::string> names,
                                                                    std::string_view created_at);

// A link from a bookmark to a tag, by their ids.
struct TagLinkIds {
  std::int64_t bookmark_id = 0;
  std::int64_t tag_id = 0;
};

// Adds the links not there yet (a link given twice is made once). Answers the bookmarks that
// gained one.
[[nodiscard]] std::expected<std::unordered_set<std::int64_t>, db::DbError>
insert_tag_links(db::Connection& connection, std::span<const TagLinkIds> links);

// add_tags_to_bookmark for many bookmarks in one statement, the tags found or made through
// `tag_ids` in the order the names come. Answers the bookmarks that gained a link, each once, in
// the order given.
[[nodiscard]] std::expected<std::vector<std::int64_t>, db::DbError>
add_tags_to_bookmarks(db::Connection& connection, std::span<const BookmarkTagNames> bookmarks,
                      std::string_view created_at, TagIds& tag_ids);

} // namespace tessalytack::library
