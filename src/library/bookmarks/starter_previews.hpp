// Filling in the page previews of newly seeded starter links, one link after another, apart from
// the command that saved them. The fetch runs with no lock held; the connection lock is taken
// only for each single store, so other commands run in between.
// Any thread but the event loop: it blocks while fetching.
#pragma once

#include "library/bookmarks/bookmark_writes.hpp"
#include "library_db/db_state.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

struct StarterPreviewTarget {
  std::int64_t id = 0;
  std::string url;
};

// The ids and addresses of the saved links, in the answer's order.
[[nodiscard]] std::vector<StarterPreviewTarget> starter_preview_targets(std::span<const records::Bookmark> links);

// The page fetch that answers a preview record; it reports no failure: a page that could not be
// read answers an empty preview.
using PreviewFetch = std::function<records::PagePreview(std::string_view url)>;
// Told of each stored preview, as the "updated" change of the bookmark, to send to the page.
using PreviewStored = std::function<void(const records::ChangeEvent&)>;

// Stores one fetched preview under the connection lock and answers the bookmark's "updated"
// change, taken after the lock is let go; nothing when the lock is poisoned or the store fails
// (the bookmark was deleted for good meanwhile).
[[nodiscard]] std::optional<records::ChangeEvent> store_starter_preview(library_db::DbState& state,
                                                                        const StarterPreviewTarget& target,
                                                                        const records::PagePreview& preview);

// The fetch and store of every target in turn, on the caller's thread.
// A poisoned lock, or a store that fails (the bookmark was deleted for good meanwhile), skips
// that link without a report; the links keep the data they were saved with.
void fetch_starter_previews(library_db::DbState& state, std::span<const StarterPreviewTarget> targets,
                            const PreviewFetch& fetch, const PreviewStored& stored);

} // namespace tessalytack::library
