/*
 * Turns the text of a library file into records ready to be written, or into the first problem
 * found. parse_library_export reads the text and then runs the checks for collections, tags and
 * bookmarks in that order, each changing the records in place. A check returns at its first fault,
 * and the records are handed out only when all three have passed. Bookmarks come after collections
 * because their collection uids are looked up among the collections of the same file.
 */
#include "transfer/restore_check.hpp"

#include "html/page_metadata.hpp"
#include "library/bookmarks/web_link.hpp"
#include "metadata/domain.hpp"
#include "net/network_guard.hpp"
#include "transfer/library_export.hpp"
#include "values/rfc3339.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::transfer {
namespace {

// The root locale keeps the result independent of the machine's language: "I" becomes "i" under a
// Turkish setting too.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 counts, A9 does not, so the answer is 1.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

bool blank(std::string_view text) { return values::trim_white_space(text).empty(); }

std::uint32_t position(std::size_t index) { return static_cast<std::uint32_t>(index + 1); }

std::unexpected<RestoreProblem> damaged(DamagedItem item, std::size_t index, DamageKind damage, std::string detail) {
  return std::unexpected(RestoreProblem{ProblemDamagedFile{item, position(index), damage, std::move(detail)}});
}

// Rewrites the date in place; false when it does not read.
bool normalise_date(std::string& date) {
  auto normal = values::parse_timestamp_text(date);
  // The text is untouched on this path, so the callers can report the date as the file had it.
  if (!normal)
    return false;
  date = std::move(*normal);
  return true;
}

std::expected<void, RestoreProblem> check_collections(std::vector<records::JsonCollection>& collections) {
  std::unordered_set<std::string> uids;
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    records::JsonCollection& collection = collections[i];
    // Trimmed before the checks below, so " Work" and "Work" are a repeated name. Case still
    // counts here, unlike for tags. The uid is compared as it stands.
    collection.name = std::string(values::trim_white_space(collection.name));
    if (blank(collection.uid) || !uids.insert(collection.uid).second)
      return damaged(DamagedItem::collection, i, DamageKind::repeated_uid, collection.uid);
    if (collection.name.empty())
      return damaged(DamagedItem::collection, i, DamageKind::missing_name, collection.name);
    if (!names.insert(collection.name).second)
      return damaged(DamagedItem::collection, i, DamageKind::repeated_name, collection.name);
    if (!normalise_date(collection.created_at))
      return damaged(DamagedItem::collection, i, DamageKind::bad_date, collection.created_at);
  }
  // Built after the first pass over all collections, so a parent may come later in the array than
  // its child.
  std::unordered_map<std::string, std::optional<std::string>> parent_of;
  for (const records::JsonCollection& collection : collections)
    parent_of.emplace(collection.uid, collection.parent);
  // Has to finish before the walk below, where parent_of.at would throw on a parent that is not in
  // the map.
  for (std::size_t i = 0; i < collections.size(); ++i)
    if (collections[i].parent && !parent_of.contains(*collections[i].parent))
      return damaged(DamagedItem::collection, i, DamageKind::unknown_parent, *collections[i].parent);
  for (std::size_t i = 0; i < collections.size(); ++i) {
    // Bounded by the number of collections, so a cycle above this one ends the walk too.
    std::optional<std::string> at = collections[i].parent;
    // With A under B and B under A, the walk from A visits B, then A, and reports A in its second
    // step. A collection that merely hangs below such a loop passes its own walk; the loop is
    // reported at the first collection that is part of it.
    for (std::size_t step = 0; at && step < collections.size(); ++step) {
      if (*at == collections[i].uid)
        return damaged(DamagedItem::collection, i, DamageKind::loop, collections[i].uid);
      at = parent_of.at(*at);
    }
  }
  return {};
}

std::expected<void, RestoreProblem> check_tags(std::vector<records::JsonTag>& tags) {
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    records::JsonTag& tag = tags[i];
    // Trimming and lowering come before the uniqueness test, so " News" and "news" are a repeated
    // name.
    tag.name = lower(values::trim_white_space(tag.name));
    if (tag.name.empty())
      return damaged(DamagedItem::tag, i, DamageKind::missing_name, tag.name);
    if (!names.insert(tag.name).second)
      return damaged(DamagedItem::tag, i, DamageKind::repeated_name, tag.name);
    if (!normalise_date(tag.created_at))
      return damaged(DamagedItem::tag, i, DamageKind::bad_date, tag.created_at);
  }
  return {};
}

void drop_unless_public(std::optional<std::string>& address) {
  // A refused picture address is only removed; the bookmark stays and the file is not at fault.
  if (address && !net::vet_capture_url(*address))
    address.reset();
}

std::vector<std::string> clean_tag_list(const std::vector<std::string>& names) {
  std::vector<std::string> cleaned;
  for (const std::string& name : names) {
    std::string form = lower(values::trim_white_space(name));
    // Keeps the first of equal names and the order of the list: "News", " news ", "", "Art"
    // becomes "news", "art".
    if (!form.empty() && std::ranges::find(cleaned, form) == cleaned.end())
      cleaned.push_back(std::move(form));
  }
  return cleaned;
}

std::expected<void, RestoreProblem> check_bookmarks(std::vector<records::JsonBookmark>& bookmarks,
                                                    const std::vector<records::JsonCollection>& collections) {
  std::unordered_set<std::string> collection_uids;
  for (const records::JsonCollection& collection : collections)
    collection_uids.insert(collection.uid);
  std::unordered_set<std::string> uids;
  std::unordered_set<std::string> addresses;
  for (std::size_t i = 0; i < bookmarks.size(); ++i) {
    records::JsonBookmark& bookmark = bookmarks[i];
    const auto fault = [&](DamageKind kind, std::string detail) {
      return damaged(DamagedItem::bookmark, i, kind, std::move(detail));
    };
    if (blank(bookmark.uid) || !uids.insert(bookmark.uid).second)
      return fault(DamageKind::repeated_uid, bookmark.uid);
    auto address = library::check_web_link(bookmark.url);
    if (!address)
      return fault(DamageKind::bad_address, bookmark.url);
    // The checked form replaces the file's text before the uniqueness test and before the domain
    // is taken from it, so both work on the address that will be stored.
    bookmark.url = std::move(*address);
    if (!addresses.insert(bookmark.url).second)
      return fault(DamageKind::repeated_address, bookmark.url);
    if (blank(bookmark.domain))
      bookmark.domain = metadata::domain_of_url(bookmark.url);
    drop_unless_public(bookmark.image_url);
    drop_unless_public(bookmark.favicon_url);
    if (bookmark.site_name)
      bookmark.site_name = html::short_site_name(*bookmark.site_name);
    for (std::string* date : {&bookmark.created_at, &bookmark.updated_at})
      if (!normalise_date(*date))
        return fault(DamageKind::bad_date, *date);
    // These dates may be absent and then stay so; one that is present must read.
    for (std::optional<std::string>* date :
         {&bookmark.triaged_at, &bookmark.deleted_at, &bookmark.reading_at, &bookmark.read_at})
      if (*date && !normalise_date(**date))
        return fault(DamageKind::bad_date, **date);
    if (bookmark.collection && !collection_uids.contains(*bookmark.collection))
      return fault(DamageKind::unknown_collection, *bookmark.collection);
    // The limit is in code points, not bytes: 64 times "é" passes although it takes 128 bytes. An
    // absent source is fine, a blank one is not.
    if (bookmark.source && (blank(*bookmark.source) || characters(*bookmark.source) > 64))
      return fault(DamageKind::bad_source, *bookmark.source);
    // NaN fails both comparisons and stays; clamp it to 0 as well.
    bookmark.reading_progress = bookmark.reading_progress >= 0 ? std::min(bookmark.reading_progress, 1.0) : 0.0;
    // Gives the names the same form as check_tags does, so equal tags match. A name that the
    // file's tag list lacks is not a fault here.
    bookmark.tags = clean_tag_list(bookmark.tags);
  }
  return {};
}

RestoreProblem problem_of(LibraryFileRefusal refusal) {
  switch (refusal.fault) {
  case LibraryFileFault::not_json:
    return ProblemNotJson{};
  case LibraryFileFault::not_ours:
    return ProblemNotOursFile{};
  case LibraryFileFault::newer:
    return ProblemNewerFile{refusal.version};
  case LibraryFileFault::damaged:
    break;
  }
  return ProblemDamagedFile{DamagedItem::file, 0, DamageKind::structure, std::move(refusal.detail)};
}

} // namespace

std::expected<records::JsonLibrary, RestoreProblem> parse_library_export(std::string_view text) {
  auto read = read_library_file(text);
  if (!read)
    return std::unexpected(problem_of(std::move(read.error())));
  records::JsonLibrary& file = *read;
  if (auto checked = check_collections(file.collections); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = check_tags(file.tags); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = check_bookmarks(file.bookmarks, file.collections); !checked)
    return std::unexpected(std::move(checked.error()));
  // file is a reference into read, so without the move the whole library would be copied.
  return std::move(file);
}

} // namespace tessalytack::transfer
