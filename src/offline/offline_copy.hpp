// Saving an article for offline reading and reading it back. Saving fetches the article's images
// (at most 80 distinct addresses, 4 at once, 40 MiB in all, within one deadline), rewrites the
// article to point at the saved files and builds the copy in a staged folder for the store to
// install. Reading back inlines the saved images as data: addresses, so the page shows the
// article without the network and without access to the folder.
#pragma once

#include "db/connection.hpp"
#include "net/fetch_limits.hpp"
#include "offline/offline_images.hpp"
#include "offline/offline_store.hpp"
#include "records/offline_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::offline {

struct OfflineSaveLimits {
  net::FetchLimits fetch = net::reader_offline_limits;
  std::size_t max_images = 80;
  std::uint64_t image_budget = 40ull * 1024 * 1024;
  std::uint32_t parallel_fetches = 4;
  std::chrono::milliseconds image_time{60'000};
};

// The distinct http and https image addresses of the fragment in document order, resolved
// against `page` (without a base only absolute ones count), at most `max` of them.
[[nodiscard]] std::vector<std::string> collect_offline_images(std::string_view html, std::string_view page,
                                                              std::size_t max);

// The fragment to keep: source elements gone, srcset and sizes gone from every element, each
// img src pointing at its saved file ("tessaly-offline:" + name) or else at its absolute address.
[[nodiscard]] std::string clean_article_html(std::string_view html, std::string_view page,
                                             const std::map<std::string, std::string>& saved);

// Builds the bookmark's copy in a new ".partial-" folder under `root` (created with its
// parents): images, "article.html", "article.json", and the byte and image counts. Blocks while
// the images are fetched; any thread but an io thread. The caller has checked the bookmark and
// the article's size.
[[nodiscard]] OfflineResult<StagedCopy> stage_offline_copy(io::Runtime& runtime, const std::filesystem::path& root,
                                                           std::int64_t id, const records::OfflineArticle& article,
                                                           const OfflineSaveLimits& limits = {});

struct OfflineImageRef {
  std::string file_name;
  OfflineImageKind kind;
};

// "tessaly-offline:" then one to three ASCII digits, ".", and a lower-case extension of the five
// kinds, nothing after it.
[[nodiscard]] std::optional<OfflineImageRef> parse_offline_image_ref(std::string_view text);

struct LoadedOfflineCopy {
  records::OfflineCopy row;
  std::string html;
  std::string record;
  // By file name, only names that are image references.
  std::map<std::string, std::string> images;
};

// The copy as stored; none without a row or when "article.html" (UTF-8) or "article.json"
// cannot be read. Under the library lock.
[[nodiscard]] std::expected<std::optional<LoadedOfflineCopy>, db::DbError>
load_offline_copy(db::Connection& connection, const std::filesystem::path& root, std::int64_t id);

// The row and the article with its saved images inline; none when "article.json" is damaged.
// Needs no lock.
[[nodiscard]] std::optional<records::OfflineCopyView> offline_article_for_display(const LoadedOfflineCopy& copy);

// The JSON text of offline_article_for_display's answer, byte for byte as the record writer
// writes it, made without holding the article twice: the html goes straight into the answer with
// its pictures written in place, into a text reserved once at about its final size. None when "article.json" is
// damaged. Needs no lock.
[[nodiscard]] std::optional<std::string> offline_copy_answer(const LoadedOfflineCopy& copy);

} // namespace tessalytack::offline
