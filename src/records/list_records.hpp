// The records the page and the list commands exchange about shareable lists: how a list is
// applied, the model a list is built from, and the answers of building, previewing, applying,
// downloading and reading a list, with the download's progress. Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::records {

// ---- Applying a list ----

struct ListCollectionNew {
  // A plain string, so the type itself accepts an empty name; a default-built value holds exactly
  // that.
  std::string name{};
  bool operator==(const ListCollectionNew&) const = default;
};

constexpr auto json_form(std::type_identity<ListCollectionNew>) {
  return record<ListCollectionNew>("ListCollectionNew", field("name", &ListCollectionNew::name));
}

// A default-built value carries id 0, and nothing in the type tells that apart from an id set on
// purpose, so set the id whenever this alternative is chosen.
struct ListCollectionExisting {
  std::int64_t id = 0;
  bool operator==(const ListCollectionExisting&) const = default;
};

constexpr auto json_form(std::type_identity<ListCollectionExisting>) {
  return record<ListCollectionExisting>("ListCollectionExisting", field("id", &ListCollectionExisting::id));
}

// Holds no data and has no json_form of its own; the choice is carried entirely by which
// alternative the variant holds. Two such values always compare equal.
struct ListCollectionNone {
  bool operator==(const ListCollectionNone&) const = default;
};

// The inherited constructors let an alternative be passed directly, as in
// ListCollection{ListCollectionExisting{7}}. Comparison comes from std::variant: first the
// alternative held, then its value, so existing 7 differs from existing 8 and from none.
struct ListCollection : std::variant<ListCollectionNew, ListCollectionExisting, ListCollectionNone> {
  using variant::variant;
};

// Only the words are given, so each belongs to the alternative at the same position in the
// variant: "new", "existing", "none". Inserting or reordering an alternative means changing this
// list in the same step, or a choice goes out under another one's word.
constexpr auto json_form(std::type_identity<ListCollection>) {
  return tagged<ListCollection>("ListCollection", "kind", "new", "existing", "none");
}

enum class ExistingLinks : std::uint8_t { leave, add_tags };

// The words follow the order of the enumerators, leave then add_tags. Swapping the enumerators
// alone would still compile but exchange the two meanings in the JSON.
constexpr auto json_form(std::type_identity<ExistingLinks>) { return enumeration<ExistingLinks>("leave", "add_tags"); }

struct ListImportOptions {
  // The explicit value matters: a variant built without one takes its first alternative, which
  // here would be a new collection with an empty name rather than no collection.
  ListCollection collection{ListCollectionNone{}};
  bool to_inbox = false;
  bool sections_as_tags = false;
  ExistingLinks existing_links = ExistingLinks::leave;
  std::vector<std::string> follow_feeds{};
  std::vector<std::string> leave_out{};
  bool operator==(const ListImportOptions&) const = default;
};

// No field here is marked Rule::defaulted, unlike the flags of BookmarkQuery, so do not count on
// the member initialisers above to stand in for a key that is absent from the JSON.
constexpr auto json_form(std::type_identity<ListImportOptions>) {
  using O = ListImportOptions;
  return record<O>("ListImportOptions", field("collection", &O::collection), field("to_inbox", &O::to_inbox),
                   field("sections_as_tags", &O::sections_as_tags), field("existing_links", &O::existing_links),
                   field("follow_feeds", &O::follow_feeds), field("leave_out", &O::leave_out));
}

// The counts are neighbours of one type, so two of them swapped in a positional initialiser would
// compile unnoticed; name them when filling the report. They are unsigned 32-bit: adding 1 to
// 4294967295 gives 0, and subtracting below 0 wraps upwards.
struct ImportListReport {
  std::uint32_t added = 0;
  std::uint32_t already_saved = 0;
  std::uint32_t in_trash = 0;
  std::uint32_t repeated = 0;
  std::uint32_t not_web = 0;
  std::uint32_t invalid = 0;
  std::uint32_t skipped_items = 0;
  std::uint32_t feeds_followed = 0;
  std::uint32_t feeds_already = 0;
  // Absent is distinct from 0, so test for presence rather than comparing the number.
  std::optional<std::int64_t> collection_id{};
  bool operator==(const ImportListReport&) const = default;
};

// The defaulted comparison takes in a new member by itself, but this list does not: a count added
// to the struct reaches the JSON only once it has a field here too.
constexpr auto json_form(std::type_identity<ImportListReport>) {
  using R = ImportListReport;
  return record<R>("ImportListReport", field("added", &R::added), field("already_saved", &R::already_saved),
                   field("in_trash", &R::in_trash), field("repeated", &R::repeated), field("not_web", &R::not_web),
                   field("invalid", &R::invalid), field("skipped_items", &R::skipped_items),
                   field("feeds_followed", &R::feeds_followed), field("feeds_already", &R::feeds_already),
                   field("collection_id", &R::collection_id));
}

// ---- Building a list ----

struct BundleOriginCollection {
  std::int64_t id = 0;
  bool operator==(const BundleOriginCollection&) const = default;
};

// The name given to the record is "BundleOrigin::Collection", not the C++ type's name. The other
// origin with a field and both kinds of BundleItem follow the same pattern.
constexpr auto json_form(std::type_identity<BundleOriginCollection>) {
  return record<BundleOriginCollection>("BundleOrigin::Collection", field("id", &BundleOriginCollection::id));
}

struct BundleOriginTag {
  std::string name{};
  bool operator==(const BundleOriginTag&) const = default;
};

constexpr auto json_form(std::type_identity<BundleOriginTag>) {
  return record<BundleOriginTag>("BundleOrigin::Tag", field("name", &BundleOriginTag::name));
}

// This and BundleOriginFeeds are separate types although both are empty: the variant needs them
// distinct so that the type alone selects "links" or "feeds".
struct BundleOriginLinks {
  bool operator==(const BundleOriginLinks&) const = default;
};
struct BundleOriginFeeds {
  bool operator==(const BundleOriginFeeds&) const = default;
};

struct BundleOrigin : std::variant<BundleOriginCollection, BundleOriginTag, BundleOriginLinks, BundleOriginFeeds> {
  using variant::variant;
};

// Four words for four alternatives, in the same order. The first two alternatives bring fields
// through their own json_form, the last two only their word.
constexpr auto json_form(std::type_identity<BundleOrigin>) {
  return tagged<BundleOrigin>("BundleOrigin", "kind", "collection", "tag", "links", "feeds");
}

struct BundleItemBookmark {
  std::int64_t id = 0;
  bool use_note = false;
  bool operator==(const BundleItemBookmark&) const = default;
};

constexpr auto json_form(std::type_identity<BundleItemBookmark>) {
  using B = BundleItemBookmark;
  return record<B>("BundleItem::Bookmark", field("id", &B::id), field("use_note", &B::use_note));
}

// A feed is referred to by a text uid, whereas a bookmark goes by its numeric id, so the
// alternative held must be checked before the reference is used.
struct BundleItemFeed {
  std::string uid{};
  bool operator==(const BundleItemFeed&) const = default;
};

constexpr auto json_form(std::type_identity<BundleItemFeed>) {
  return record<BundleItemFeed>("BundleItem::Feed", field("uid", &BundleItemFeed::uid));
}

struct BundleItem : std::variant<BundleItemBookmark, BundleItemFeed> {
  using variant::variant;
};

// These words differ from those of ListItemKind: a saved link is "bookmark" here and "link" in a
// preview, while "feed" is used in both.
constexpr auto json_form(std::type_identity<BundleItem>) {
  return tagged<BundleItem>("BundleItem", "kind", "bookmark", "feed");
}

struct BundleSection {
  std::string name{};
  // Without this value the origin would start as the variant's first alternative, a collection
  // with id 0.
  BundleOrigin origin{BundleOriginLinks{}};
  std::vector<BundleItem> items{};
  bool operator==(const BundleSection&) const = default;
};

// The keys are listed once and the refusal of repeated keys is added on top: an object giving
// "items" twice is to be turned down instead of one of the two lists quietly winning. The setting
// belongs to this record; the forms of the items and origins do not ask for it.
constexpr auto json_form(std::type_identity<BundleSection>) {
  using S = BundleSection;
  return record<S>("BundleSection", field("name", &S::name), field("origin", &S::origin), field("items", &S::items))
      .refusing_repeated_keys();
}

// All texts are plain strings, so a missing description or author can only be shown as an empty
// string. ListMeta differs: there the same two are optional, and absent and empty are two states.
struct BundleModel {
  std::string title{};
  std::string description{};
  std::string author_name{};
  std::string feeds_section{};
  std::string links_word{};
  std::vector<BundleSection> sections{};
  bool operator==(const BundleModel&) const = default;
};

// Asks for the same strictness as BundleSection, which has to be requested at each level: leaving
// it out here would loosen the outer object even though its sections stay strict.
constexpr auto json_form(std::type_identity<BundleModel>) {
  using M = BundleModel;
  return record<M>("BundleModel", field("title", &M::title), field("description", &M::description),
                   field("author_name", &M::author_name), field("feeds_section", &M::feeds_section),
                   field("links_word", &M::links_word), field("sections", &M::sections))
      .refusing_repeated_keys();
}

struct BundleListResult {
  std::string text{};
  std::uint32_t items = 0;
  std::uint32_t left = 0;
  // A number that may be absent, not a flag: a present 0 still counts as set when the optional is
  // tested. It is unrelated to the outcome word "too_big" used further down.
  std::optional<std::uint32_t> too_big{};
  bool operator==(const BundleListResult&) const = default;
};

constexpr auto json_form(std::type_identity<BundleListResult>) {
  using R = BundleListResult;
  return record<R>("BundleListResult", field("text", &R::text), field("items", &R::items), field("left", &R::left),
                   field("too_big", &R::too_big));
}

// ---- Previewing a list ----

struct ListMeta {
  std::string title{};
  // An absent text and an empty one compare unequal, so code that fills these must choose one form
  // consistently or two otherwise identical previews will differ.
  std::optional<std::string> description{};
  std::optional<std::string> author_name{};
  std::optional<std::string> author_url{};
  std::optional<std::string> license{};
  std::optional<std::string> language{};
  std::optional<std::string> updated{};
  std::optional<std::string> homepage{};
  std::optional<std::string> id{};
  std::optional<std::string> generator{};
  std::string version{};
  bool operator==(const ListMeta&) const = default;
};

// None of the optional fields is marked Rule::left_out, in contrast to source_name in Bookmark;
// adding that rule to one would change the shape that readers of this record receive.
constexpr auto json_form(std::type_identity<ListMeta>) {
  using M = ListMeta;
  return record<M>("ListMeta", field("title", &M::title), field("description", &M::description),
                   field("author_name", &M::author_name), field("author_url", &M::author_url),
                   field("license", &M::license), field("language", &M::language), field("updated", &M::updated),
                   field("homepage", &M::homepage), field("id", &M::id), field("generator", &M::generator),
                   field("version", &M::version));
}

struct ListPreviewFeed {
  std::string url{};
  std::optional<std::string> title{};
  std::optional<std::string> site{};
  std::optional<std::string> section{};
  bool operator==(const ListPreviewFeed&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreviewFeed>) {
  using F = ListPreviewFeed;
  return record<F>("ListPreviewFeed", field("url", &F::url), field("title", &F::title), field("site", &F::site),
                   field("section", &F::section));
}

struct ListPreviewCollection {
  std::int64_t id = 0;
  std::string name{};
  bool operator==(const ListPreviewCollection&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreviewCollection>) {
  using C = ListPreviewCollection;
  return record<C>("ListPreviewCollection", field("id", &C::id), field("name", &C::name));
}

enum class ListItemKind : std::uint8_t { link, feed };

constexpr auto json_form(std::type_identity<ListItemKind>) { return enumeration<ListItemKind>("link", "feed"); }

enum class ListItemStatus : std::uint8_t { new_item, saved, in_trash, followed };

// The first word is "new" while its enumerator is new_item, since new is a reserved word in C++.
// The pairing goes by position, so the spelling may differ but the order may not.
constexpr auto json_form(std::type_identity<ListItemStatus>) {
  return enumeration<ListItemStatus>("new", "saved", "in_trash", "followed");
}

// Nothing in the type ties kind, status and the two references together: a link with a feed_uid,
// or a saved item without a bookmark_id, can be built. Whoever fills an item has to keep them
// consistent, and a reader should test each optional before using it.
struct ListPreviewItem {
  ListItemKind kind = ListItemKind::link;
  std::string url{};
  std::optional<std::string> title{};
  std::string host{};
  std::optional<std::string> site{};
  ListItemStatus status = ListItemStatus::new_item;
  std::optional<std::int64_t> bookmark_id{};
  std::optional<std::string> feed_uid{};
  bool operator==(const ListPreviewItem&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreviewItem>) {
  using I = ListPreviewItem;
  return record<I>("ListPreviewItem", field("kind", &I::kind), field("url", &I::url), field("title", &I::title),
                   field("host", &I::host), field("site", &I::site), field("status", &I::status),
                   field("bookmark_id", &I::bookmark_id), field("feed_uid", &I::feed_uid));
}

struct ListPreviewGroup {
  // Both name and tag may be absent independently of each other, so a group with neither is a
  // valid value and must not be dereferenced blindly.
  std::optional<std::string> name{};
  std::optional<std::string> tag{};
  std::vector<ListPreviewItem> items{};
  bool operator==(const ListPreviewGroup&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreviewGroup>) {
  using G = ListPreviewGroup;
  return record<G>("ListPreviewGroup", field("name", &G::name), field("tag", &G::tag), field("items", &G::items));
}

// The numbers are stored beside the lists, not derived from them. Adding an entry to new_feeds or
// to a group's items leaves every count as it was, so both have to be updated together.
struct ListPreview {
  ListMeta meta{};
  std::string source{};
  bool newer = false;
  std::uint32_t links = 0;
  std::uint32_t feeds = 0;
  std::uint32_t sections = 0;
  std::uint32_t sectioned_links = 0;
  std::uint32_t new_links = 0;
  std::uint32_t already_saved = 0;
  std::uint32_t in_trash = 0;
  std::uint32_t repeated = 0;
  std::uint32_t not_web = 0;
  std::uint32_t invalid = 0;
  std::uint32_t feeds_followed = 0;
  std::uint32_t skipped_details = 0;
  std::uint32_t skipped_items = 0;
  std::vector<ListPreviewFeed> new_feeds{};
  std::optional<ListPreviewCollection> existing_collection{};
  std::vector<ListPreviewGroup> groups{};
  bool operator==(const ListPreview&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreview>) {
  using P = ListPreview;
  return record<P>("ListPreview", field("meta", &P::meta), field("source", &P::source), field("newer", &P::newer),
                   field("links", &P::links), field("feeds", &P::feeds), field("sections", &P::sections),
                   field("sectioned_links", &P::sectioned_links), field("new_links", &P::new_links),
                   field("already_saved", &P::already_saved), field("in_trash", &P::in_trash),
                   field("repeated", &P::repeated), field("not_web", &P::not_web), field("invalid", &P::invalid),
                   field("feeds_followed", &P::feeds_followed), field("skipped_details", &P::skipped_details),
                   field("skipped_items", &P::skipped_items), field("new_feeds", &P::new_feeds),
                   field("existing_collection", &P::existing_collection), field("groups", &P::groups));
}

// Wraps the preview under one key of its own, which keeps the preview's many keys a level below
// the one that names the outcome.
struct ListPreviewReady {
  ListPreview preview{};
  bool operator==(const ListPreviewReady&) const = default;
};

constexpr auto json_form(std::type_identity<ListPreviewReady>) {
  return record<ListPreviewReady>("ListPreviewReady", field("preview", &ListPreviewReady::preview));
}

// The refusals of the list reader, each an outcome of its own.
struct ListNotAList {
  // Shared by the preview, download and file outcomes, with the word "not_a_list" in each. A field
  // added here would therefore reach all three, and would need a json_form as ListOtherApp has.
  bool operator==(const ListNotAList&) const = default;
};
struct ListNeedsNewerApp {
  bool operator==(const ListNeedsNewerApp&) const = default;
};
struct ListOtherApp {
  std::string app{};
  bool operator==(const ListOtherApp&) const = default;
};

constexpr auto json_form(std::type_identity<ListOtherApp>) {
  return record<ListOtherApp>("ListOtherApp", field("app", &ListOtherApp::app));
}

struct ListTooBig {
  bool operator==(const ListTooBig&) const = default;
};
struct ListEmpty {
  bool operator==(const ListEmpty&) const = default;
};
struct ListUnreadable {
  bool operator==(const ListUnreadable&) const = default;
};

// A default-built outcome holds the first alternative, a ready preview with empty contents, so a
// forgotten assignment looks like success. Return a specific alternative on every path. Each type
// occurs once, which lets std::get and std::holds_alternative select by type.
struct ListPreviewOutcome : std::variant<ListPreviewReady, ListNotAList, ListNeedsNewerApp, ListOtherApp, ListTooBig,
                                         ListEmpty, ListUnreadable> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<ListPreviewOutcome>) {
  return tagged<ListPreviewOutcome>("ListPreviewOutcome", "outcome", "ready", "not_a_list", "needs_newer_app",
                                    "other_app", "too_big", "empty", "unreadable");
}

// ---- Downloading and reading a list ----

struct ListDownloaded {
  // Text and address are both strings, so swapping them in a positional initialiser would go
  // unnoticed by the compiler.
  std::string text{};
  std::string url{};
  bool operator==(const ListDownloaded&) const = default;
};

constexpr auto json_form(std::type_identity<ListDownloaded>) {
  return record<ListDownloaded>("ListDownloaded", field("text", &ListDownloaded::text),
                                field("url", &ListDownloaded::url));
}

struct ListNotHttps {
  bool operator==(const ListNotHttps&) const = default;
};
struct ListRefused {
  bool operator==(const ListRefused&) const = default;
};
struct ListStatus {
  // Sixteen bits hold 0 to 65535. Converting a wider number by cast wraps, 65536 becoming 0, while
  // brace initialisation from a non-constant int is rejected by the compiler.
  std::uint16_t status = 0;
  bool operator==(const ListStatus&) const = default;
};

constexpr auto json_form(std::type_identity<ListStatus>) {
  return record<ListStatus>("ListStatus", field("status", &ListStatus::status));
}

struct ListTimeout {
  bool operator==(const ListTimeout&) const = default;
};
struct ListUnreachable {
  bool operator==(const ListUnreachable&) const = default;
};
struct ListTooManyRedirects {
  bool operator==(const ListTooManyRedirects&) const = default;
};
struct ListCancelled {
  bool operator==(const ListCancelled&) const = default;
};

// ListTooBig and ListNotAList are the same types as in the preview's outcome, but the variants are
// separate: ListEmpty, for example, cannot be stored here. As with the preview, the default value
// is the successful one, with empty text and address.
struct ListDownloadOutcome
    : std::variant<ListDownloaded, ListNotHttps, ListRefused, ListStatus, ListTooBig, ListTimeout, ListUnreachable,
                   ListTooManyRedirects, ListNotAList, ListCancelled> {
  using variant::variant;
};

// Ten words matched by position to ten alternatives. "status" names the alternative here and is
// also the key of the number inside ListStatus.
constexpr auto json_form(std::type_identity<ListDownloadOutcome>) {
  return tagged<ListDownloadOutcome>("ListDownloadOutcome", "outcome", "done", "not_https", "refused", "status",
                                     "too_big", "timeout", "unreachable", "too_many_redirects", "not_a_list",
                                     "cancelled");
}

struct ListDownloadProgress {
  std::uint32_t ticket = 0;
  std::uint32_t received = 0;
  // May be absent, and may also be 0, so a share can be worked out only after both cases are ruled
  // out: received 50 of total 200 is a quarter. The type does not keep received at or below total.
  std::optional<std::uint32_t> total{};
  bool operator==(const ListDownloadProgress&) const = default;
};

constexpr auto json_form(std::type_identity<ListDownloadProgress>) {
  using P = ListDownloadProgress;
  return record<P>("ListDownloadProgress", field("ticket", &P::ticket), field("received", &P::received),
                   field("total", &P::total));
}

struct ListFileRead {
  std::string text{};
  std::string name{};
  bool operator==(const ListFileRead&) const = default;
};

constexpr auto json_form(std::type_identity<ListFileRead>) {
  return record<ListFileRead>("ListFileRead", field("text", &ListFileRead::text), field("name", &ListFileRead::name));
}

// Reuses three refusals from the other outcomes and adds only its own success, which again is what
// a default-built value holds.
struct ListFileOutcome : std::variant<ListFileRead, ListNotAList, ListTooBig, ListUnreadable> {
  using variant::variant;
};

// The success word is "read" here, "done" for a download and "ready" for a preview, so code
// handling one outcome cannot test for another's word.
constexpr auto json_form(std::type_identity<ListFileOutcome>) {
  return tagged<ListFileOutcome>("ListFileOutcome", "outcome", "read", "not_a_list", "too_big", "unreadable");
}

} // namespace tessalytack::records
