// The bodies of the collection commands: the tree with its counts, the next id, creating,
// renaming, restyling, moving and deleting one collection. Blocking pool only, with the
// connection lock held.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessalytack::commands {

[[nodiscard]] BodyResult get_collections(db::Connection& connection);
[[nodiscard]] BodyResult next_collection_id(db::Connection& connection);
[[nodiscard]] BodyResult create_collection(db::Connection& connection, std::string_view name,
                                           std::optional<std::int64_t> parent, std::optional<std::string_view> color,
                                           std::optional<std::string_view> icon);
[[nodiscard]] BodyResult rename_collection(db::Connection& connection, std::int64_t id, std::string_view name);
[[nodiscard]] BodyResult set_collection_style(db::Connection& connection, std::int64_t id,
                                              std::optional<std::string_view> color,
                                              std::optional<std::string_view> icon);
[[nodiscard]] BodyResult move_collection(db::Connection& connection, std::int64_t id,
                                         std::optional<std::int64_t> parent, std::optional<std::int64_t> before);
// Asks the page to reload: bookmarks became unfiled and children moved up.
[[nodiscard]] BodyResult delete_collection(db::Connection& connection, std::int64_t id);

} // namespace tessalytack::commands
