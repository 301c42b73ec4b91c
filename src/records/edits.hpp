// The records with which the interface asks for changes to bookmarks (bulk changes, edits,
// merges) and with which changes are reported back (change events, undo outcomes, duplicate
// groups). Plain values; any thread.
#pragma once

#include "records/json_form.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::records {

// ---- BulkChange: one change applied to many bookmarks, tagged by `action` ----

struct BulkMove {
  // Absent: out of every collection.
  std::optional<std::int64_t> collection_id;
};
struct BulkTag {
  std::string name;
};
struct BulkFavorite {
  bool favorite = false;
};
struct BulkTrash {};
struct BulkRestore {};
struct BulkReading {
  bool reading = false;
};
struct BulkRead {
  bool read = false;
};
struct BulkFinish {};
struct BulkNewCollection {
  std::string name;
};

constexpr auto json_form(std::type_identity<BulkMove>) {
  return record<BulkMove>("BulkMove", field("collection_id", &BulkMove::collection_id));
}
constexpr auto json_form(std::type_identity<BulkTag>) {
  return record<BulkTag>("BulkTag", field("name", &BulkTag::name));
}
constexpr auto json_form(std::type_identity<BulkFavorite>) {
  return record<BulkFavorite>("BulkFavorite", field("favorite", &BulkFavorite::favorite));
}
constexpr auto json_form(std::type_identity<BulkReading>) {
  return record<BulkReading>("BulkReading", field("reading", &BulkReading::reading));
}
constexpr auto json_form(std::type_identity<BulkRead>) {
  return record<BulkRead>("BulkRead", field("read", &BulkRead::read));
}
constexpr auto json_form(std::type_identity<BulkNewCollection>) {
  return record<BulkNewCollection>("BulkNewCollection", field("name", &BulkNewCollection::name));
}

struct BulkChange : std::variant<BulkMove, BulkTag, BulkFavorite, BulkTrash, BulkRestore, BulkReading, BulkRead,
                                 BulkFinish, BulkNewCollection> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<BulkChange>) {
  return tagged<BulkChange>("BulkChange", "action", "move", "tag", "favorite", "trash", "restore", "reading", "read",
                            "finish", "new_collection");
}

// ---- BookmarkPatch: the edit of one bookmark ----

// What an edit does with the bookmark's collection. Written as `action` with the collection
// under the separate key `id`, so it has its own reader below.
struct CollectionPatch {
  enum class Action { keep, clear, set };
  Action action = Action::keep;
  // The collection, for `set`.
  std::int64_t id = 0;

  friend bool operator==(const CollectionPatch&, const CollectionPatch&) = default;
};

template <> struct Codec<CollectionPatch> {
  static constexpr std::array<std::string_view, 3> words{"keep", "clear", "set"};

  template <class J> static ReadResult<CollectionPatch> read(const J& value, const ReadContext& context) {
    const J* action = nullptr;
    const J* id = nullptr;
    // Also as a pair: the action, then the id or null.
    if (value.is_array()) {
      if (value.size() != 2)
        return std::unexpected(invalid_length(value.size(), "tuple of 2 elements"));
      return of(&value[0], &value[1], context);
    }
    if (!value.is_object())
      return std::unexpected(invalid_type(describe(value), "adjacently tagged enum CollectionPatch"));
    for (auto it = value.begin(); it != value.end(); ++it) {
      const J** slot = it.key() == "action" ? &action : it.key() == "id" ? &id : nullptr;
      if (slot == nullptr)
        continue;
      if (*slot != nullptr && context.refuse_repeated_keys)
        return std::unexpected(duplicate_field(it.key()));
      *slot = &it.value();
    }
    return of(action, id, context);
  }

  template <class J> static ReadResult<CollectionPatch> of(const J* action, const J* id, const ReadContext& context) {
    if (action == nullptr)
      return std::unexpected(missing_field("action"));
    const auto kind = static_cast<CollectionPatch::Action>(TRY(word_index(*action, words)));
    if (kind != CollectionPatch::Action::set) {
      if (id != nullptr && !id->is_null())
        return std::unexpected(invalid_type(describe(*id), kind == CollectionPatch::Action::keep
                                                               ? "unit variant CollectionPatch::Keep"
                                                               : "unit variant CollectionPatch::Clear"));
      return CollectionPatch{.action = kind, .id = 0};
    }
    if (id == nullptr)
      return std::unexpected(missing_field("id"));
    return CollectionPatch{.action = kind, .id = TRY(Codec<std::int64_t>::read(*id, context))};
  }
};

// Absent values leave the bookmark's field unchanged.
struct BookmarkPatch {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<bool> is_favorite;
  // Replaces the whole tag set.
  std::optional<std::vector<std::string>> tags;
  CollectionPatch collection;

  friend bool operator==(const BookmarkPatch&, const BookmarkPatch&) = default;
};

constexpr auto json_form(std::type_identity<BookmarkPatch>) {
  using P = BookmarkPatch;
  return record<P>("BookmarkPatch", field("title", &P::title), field("notes", &P::notes),
                   field("is_favorite", &P::is_favorite), field("tags", &P::tags),
                   field("collection", &P::collection, Rule::defaulted));
}

// ---- Duplicates ----

// Merges `others` into `main`, then trashes them.
struct MergeGroup {
  std::int64_t main = 0;
  std::vector<std::int64_t> others;

  friend bool operator==(const MergeGroup&, const MergeGroup&) = default;
};

constexpr auto json_form(std::type_identity<MergeGroup>) {
  return record<MergeGroup>("MergeGroup", field("main", &MergeGroup::main), field("others", &MergeGroup::others));
}

// Live bookmarks that share one URL key.
struct DuplicateGroup {
  std::string key;
  std::int64_t main = 0;
  std::vector<Bookmark> bookmarks;
};

constexpr auto json_form(std::type_identity<DuplicateGroup>) {
  return record<DuplicateGroup>("DuplicateGroup", field("key", &DuplicateGroup::key),
                                field("main", &DuplicateGroup::main), field("bookmarks", &DuplicateGroup::bookmarks));
}

// ---- Change events ----

enum class ChangeKind { created, updated, deleted };

constexpr auto json_form(std::type_identity<ChangeKind>) {
  return enumeration<ChangeKind>("created", "updated", "deleted");
}

struct ChangeEvent {
  ChangeKind kind = ChangeKind::updated;
  std::int64_t id = 0;
  // After the change; for a deleted bookmark its last one.
  std::int64_t revision = 0;
  // Absent for a deleted bookmark.
  std::optional<Bookmark> bookmark;
};

constexpr auto json_form(std::type_identity<ChangeEvent>) {
  return record<ChangeEvent>("ChangeEvent", field("kind", &ChangeEvent::kind), field("id", &ChangeEvent::id),
                             field("revision", &ChangeEvent::revision), field("bookmark", &ChangeEvent::bookmark));
}

// ---- Undo ----

// What an undo would take back, as the undo journal records it.
enum class UndoAction {
  keep,
  edit,
  favorite,
  move,
  tag,
  trash,
  restore,
  merge,
  replace,
  to_reading,
  from_reading,
  read,
  unread,
  finished,
};

constexpr auto json_form(std::type_identity<UndoAction>) {
  return enumeration<UndoAction>("keep", "edit", "favorite", "move", "tag", "trash", "restore", "merge", "replace",
                                 "to_reading", "from_reading", "read", "unread", "finished");
}

struct UndoUndone {
  UndoAction action = UndoAction::keep;
  // As they are after the undo.
  std::vector<Bookmark> bookmarks;
};
// Taking the change back would clash with the library as it is now.
struct UndoConflict {
  UndoAction action = UndoAction::keep;
  std::string title;
};
// A bookmark of the change no longer exists.
struct UndoGone {
  UndoAction action = UndoAction::keep;
  std::string title;
};
// The collection to go back to no longer exists.
struct UndoNoCollection {
  UndoAction action = UndoAction::keep;
  std::string title;
};
struct UndoNothing {};

constexpr auto json_form(std::type_identity<UndoUndone>) {
  return record<UndoUndone>("UndoUndone", field("action", &UndoUndone::action),
                            field("bookmarks", &UndoUndone::bookmarks));
}
constexpr auto json_form(std::type_identity<UndoConflict>) {
  return record<UndoConflict>("UndoConflict", field("action", &UndoConflict::action),
                              field("title", &UndoConflict::title));
}
constexpr auto json_form(std::type_identity<UndoGone>) {
  return record<UndoGone>("UndoGone", field("action", &UndoGone::action), field("title", &UndoGone::title));
}
constexpr auto json_form(std::type_identity<UndoNoCollection>) {
  return record<UndoNoCollection>("UndoNoCollection", field("action", &UndoNoCollection::action),
                                  field("title", &UndoNoCollection::title));
}

struct UndoOutcome : std::variant<UndoUndone, UndoConflict, UndoGone, UndoNoCollection, UndoNothing> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<UndoOutcome>) {
  return tagged<UndoOutcome>("UndoOutcome", "outcome", "undone", "conflict", "gone", "no_collection", "nothing");
}

} // namespace tessalytack::records
