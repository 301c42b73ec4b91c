/*
 * Builds archive names from a computer name, a time and a sealed flag, and reads them back from
 * bucket keys. Both directions must agree on the prefix, the dash before the time and the two
 * endings, or archives already stored stop being recognised. Key parsing splits off the folder and
 * hands the rest to name parsing. The choices made over lists of keys go through that same parser,
 * so a key it rejects is neither picked as newest, pruned nor listed.
 */
#include "backup/archive_names.hpp"

#include "transfer/backup_retention.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

namespace tessalytack::backup {

namespace {

constexpr std::string_view kNamePrefix = "tessalytack-";
constexpr std::size_t kSlugLength = 40;

// "YYYYMMDDTHHMMSSZ"; none for anything else or a day that does not exist.
std::optional<std::chrono::sys_seconds> archive_time(std::string_view stamp) {
  // The length is tested first, which keeps the two index reads in range.
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z')
    return std::nullopt;
  // "20240131T235959Z" becomes "20240131-235959", the form the retention code's reader is given.
  std::string local(stamp.substr(0, 15));
  local[8] = '-';
  return transfer::name_stamp_time(local);
}

} // namespace

// "Foo's PC!" becomes "foo-s-pc": the apostrophe and the space each turn into a dash, and the one
// made by "!" is trimmed from the end.
std::string computer_slug(std::string_view computer_name) {
  std::string slug;
  for (const char c : computer_name) {
    if (c >= 'A' && c <= 'Z')
      slug += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += c;
    else if (!slug.empty() && !slug.ends_with('-'))
      // Every byte of a character outside ASCII comes here, and they make one "-" together.
      slug += '-';
  }
  while (slug.ends_with('-'))
    slug.pop_back();
  // The slug is plain ASCII by now, so a cut by bytes cannot split a character. It can leave a
  // dash at the end, hence the second trim.
  if (slug.size() > kSlugLength)
    slug.resize(kSlugLength);
  while (slug.ends_with('-'))
    slug.pop_back();
  return slug.empty() ? std::string("computer") : slug;
}

// "Office PC" at 2024-01-31 23:59:59, unsealed, gives
// "tessalytack-office-pc-20240131T235959Z.zip". Both endings are four characters long, and the
// parser counts on that.
std::string archive_object_name(std::string_view computer_name, std::chrono::sys_seconds time, bool sealed) {
  return fmt::format("{}{}-{:%Y%m%dT%H%M%S}Z{}", kNamePrefix, computer_slug(computer_name), time,
                     sealed ? ".tva" : ".zip");
}

std::optional<ArchiveName> parse_archive_name(std::string_view name) {
  bool sealed = false;
  if (name.ends_with(".tva"))
    sealed = true;
  else if (!name.ends_with(".zip"))
    return std::nullopt;
  // The length test keeps the unsigned subtraction below from wrapping.
  if (!name.starts_with(kNamePrefix) || name.size() < kNamePrefix.size() + 4)
    return std::nullopt;
  const std::string_view middle = name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - 4);
  // A slug may hold dashes but the time holds none, so the last dash is the border:
  // "office-pc-20240131T235959Z" splits after "office-pc". A dash at 0 would mean an empty slug.
  const std::size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos || dash == 0)
    return std::nullopt;
  const auto time = archive_time(middle.substr(dash + 1));
  if (!time)
    return std::nullopt;
  return ArchiveName{std::string(middle.substr(0, dash)), *time, sealed};
}

std::optional<ArchiveKey> parse_archive_key(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0)
    return std::nullopt;
  const std::string_view folder = key.substr(0, slash);
  const std::string_view rest = key.substr(slash + 1);
  if (folder == "keys" || rest.find('/') != std::string_view::npos)
    return std::nullopt;
  auto name = parse_archive_name(rest);
  if (!name)
    return std::nullopt;
  return ArchiveKey{std::string(folder), std::move(*name)};
}

std::optional<std::string> newest_archive_key(const std::vector<std::string>& keys) {
  const std::string* newest = nullptr;
  std::chrono::sys_seconds newest_time{};
  for (const std::string& key : keys) {
    const auto parsed = parse_archive_key(key);
    if (!parsed)
      continue;
    // Equal times are settled by the whole key, so the answer does not depend on the order of the
    // list.
    if (newest == nullptr || parsed->name.time > newest_time || (parsed->name.time == newest_time && key >= *newest)) {
      newest = &key;
      newest_time = parsed->name.time;
    }
  }
  return newest == nullptr ? std::nullopt : std::optional(*newest);
}

std::vector<std::string> archives_to_prune(const std::vector<std::string>& listed,
                                           const std::vector<std::string>& written, std::string_view folder) {
  std::vector<transfer::DatedCopy> candidates;
  for (const std::string& key : listed) {
    if (std::ranges::find(written, key) == written.end())
      continue;
    const auto parsed = parse_archive_key(key);
    if (!parsed || parsed->folder != folder)
      continue;
    candidates.push_back(transfer::DatedCopy{.path = key, .time = parsed->name.time});
  }
  // The flags are matched to the candidates by index, so the candidates must keep their order from
  // here on.
  const std::vector<bool> keep = transfer::copies_to_keep(candidates);
  std::vector<std::string> prune;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!keep[i])
      prune.push_back(candidates[i].path.native());
  return prune;
}

std::vector<ArchiveEntry> archive_entries(const std::vector<net::s3::ListedObject>& listed) {
  std::vector<ArchiveEntry> entries;
  for (const net::s3::ListedObject& object : listed) {
    auto parsed = parse_archive_key(object.name);
    if (!parsed)
      continue;
    entries.push_back(ArchiveEntry{.key = object.name,
                                   .computer = std::move(parsed->name.computer),
                                   .computer_id = std::move(parsed->folder),
                                   .created_at = records::Instant{parsed->name.time},
                                   .size = object.size,
                                   .sealed = parsed->name.sealed});
  }
  return entries;
}

void sort_archive_entries(std::vector<ArchiveEntry>& entries) {
  // Entries equal in time and key keep their listing order.
  std::ranges::stable_sort(entries, [](const ArchiveEntry& a, const ArchiveEntry& b) {
    if (a.created_at.at != b.created_at.at)
      return a.created_at.at > b.created_at.at;
    return a.key < b.key;
  });
}

} // namespace tessalytack::backup
