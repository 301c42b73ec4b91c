/*
 * Turns freshly saved bookmarks into plain id and address pairs, then fetches and stores a preview
 * for each pair in order. Every store that succeeds yields a change event, which is handed to the
 * callback before the next fetch starts.
 */
#include "library/bookmarks/starter_previews.hpp"

#include <optional>

namespace tessalytack::library {

std::vector<StarterPreviewTarget> starter_preview_targets(std::span<const records::Bookmark> links) {
  std::vector<StarterPreviewTarget> targets;
  targets.reserve(links.size());
  for (const records::Bookmark& link : links)
    targets.push_back({link.id, link.url});
  return targets;
}

std::optional<records::ChangeEvent> store_starter_preview(library_db::DbState& state,
                                                          const StarterPreviewTarget& target,
                                                          const records::PagePreview& preview) {
  std::optional<records::Bookmark> bookmark;
  if (auto connection = state.conn()) {
    if (auto answered = store_preview(**connection, target.id, target.url, preview))
      bookmark = std::move(*answered);
  } // the lock goes before anyone is told
  if (!bookmark)
    return std::nullopt;
  // The members are initialized in the order written, so id and revision are read before the
  // bookmark is moved from.
  return records::ChangeEvent{.kind = records::ChangeKind::updated,
                              .id = bookmark->id,
                              .revision = bookmark->revision,
                              .bookmark = std::move(*bookmark)};
}

void fetch_starter_previews(library_db::DbState& state, std::span<const StarterPreviewTarget> targets,
                            const PreviewFetch& fetch, const PreviewStored& stored) {
  // The fetch is an argument, so it finishes before the store function is entered and takes the
  // lock.
  for (const StarterPreviewTarget& target : targets)
    if (const auto change = store_starter_preview(state, target, fetch(target.url)))
      stored(*change);
}

} // namespace tessalytack::library
