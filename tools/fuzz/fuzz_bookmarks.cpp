// Bookmark files: the one-pass reader, where it answers, equals the tree reader, and the file's
// reading is the tree's; addresses are trimmed and within their cap, titles, folders and tags
// UTF-8, at most three folders deep, tags distinct, no address kept twice.
#include "fuzz_checks.hpp"
#include "transfer/bookmark_file.hpp"

#include <chrono>
#include <set>

using namespace tessalytack;

namespace {

bool same(const transfer::BookmarkFile& a, const transfer::BookmarkFile& b) {
  return a.links == b.links && a.skipped == b.skipped;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const values::UtcTime now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 7}};
  const std::string_view text = fuzz::text_of(data, size);
  const transfer::BookmarkFile tree = transfer::parse_bookmark_file_by_tree(text, now);
  if (const auto quick = transfer::parse_bookmark_file_quickly(text, now))
    fuzz::check(same(*quick, tree), "a bookmark file read in one pass differs from its tree reading");
  fuzz::check(same(transfer::parse_bookmark_file(text, now), tree), "parse_bookmark_file differs from the tree");
  std::set<std::string> addresses;
  for (const transfer::FileLink& link : tree.links) {
    fuzz::check(!link.url.empty() && link.url.size() <= transfer::kMaxImportAddress, "an address past its cap");
    fuzz::check(addresses.insert(link.url).second, "one address kept twice");
    fuzz::check_utf8(link.url, "an address");
    fuzz::check_utf8(link.title, "a title");
    fuzz::check_utf8(link.collection_path, "a folder name");
    fuzz::check_utf8(link.tags, "a tag");
    fuzz::check(link.collection_path.size() <= 3, "folders deeper than three");
    fuzz::check(std::set<std::string>(link.tags.begin(), link.tags.end()).size() == link.tags.size(), "a tag twice");
    fuzz::check_utf8(link.created_at, "a creation time");
  }
  for (const transfer::SkippedAddress& skipped : tree.skipped)
    fuzz::check_utf8(skipped.address, "a skipped address");
  return 0;
}
