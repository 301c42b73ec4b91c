/*
 * Turns the JSON text of the destination list into records and back, and derives the strings by
 * which destinations are shown and compared. Reading drops a single bad record with a diagnostic,
 * but a file whose whole form is wrong is moved aside and answered with an empty list. Writing
 * builds the full text first and then replaces the file through a temporary. The text carries the
 * first folder twice, in the list and as top-level keys, and the reader ignores the second form
 * whenever the list is present.
 */
#include "backup/destination_file.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"
#include "library_state/state_files.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"
#include "values/uid.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tessalytack::backup {
namespace {

namespace fs = std::filesystem;
using Sorted = nlohmann::json;

constexpr std::string_view kEntryUnreadable = "A backup folder entry could not be read: ";

// nlohmann's default json keeps object keys in a sorted map, so the trip through text puts them in
// byte order whatever order the records wrote them in. The dump throws on text that is not UTF-8,
// which destination_file_text catches.
Sorted sorted(const records::Json& ordered) { return Sorted::parse(ordered.dump()); }

std::optional<Destination> read_destination(const Sorted& value, std::string& reason) {
  // Tried first because an object that both readers accept has to become a bucket.
  if (auto bucket = records::read_json<records::BucketEntry>(value))
    return Destination(std::move(*bucket));
  if (auto folder = records::read_json<records::FolderEntry>(value))
    return Destination(std::move(*folder));
  reason = "data did not match any variant of untagged enum Destination";
  return std::nullopt;
}

// An array read record by record; the ones that cannot be read are left out, each with a line.
template <class Record, class Read> std::vector<Record> read_each(const Sorted& object, const char* key, Read read) {
  std::vector<Record> records;
  const auto found = object.find(key);
  // An absent key, as "removed_buckets" is when that list was empty at saving, gives an empty list
  // without a diagnostic.
  if (found == object.end() || !found->is_array())
    return records;
  for (const Sorted& element : *found) {
    std::string reason;
    if (auto record = read(element, reason))
      records.push_back(std::move(*record));
    else
      diag("{}{}", kEntryUnreadable, reason);
  }
  return records;
}

template <class Record> std::optional<Record> read_plain(const Sorted& value, std::string& reason) {
  auto record = records::read_json<Record>(value);
  if (record)
    return std::move(*record);
  reason = record.error().message;
  return std::nullopt;
}

void set_aside(const fs::path& path, std::string_view reason) {
  library_state::set_aside_state_file(path);
  diag("The backup folders file could not be read and was set aside as {}: {}",
       library_state::set_aside_path(path).filename().string(), reason);
}

std::string host_and_port(const url::Url& address) {
  std::string text(address.host());
  if (const auto port = address.port())
    text += ":" + std::to_string(*port);
  return text;
}

// Changes the bytes A to Z alone, so the result does not depend on the locale and multi-byte UTF-8
// characters stay whole.
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

} // namespace

fs::path destination_file_path(const fs::path& library_file) {
  const fs::path folder = library_file.parent_path();
  return folder.empty() ? fs::path(kDestinationFileName) : folder / kDestinationFileName;
}

std::string new_destination_id() {
  std::string id = values::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

records::FolderEntry new_folder_entry(std::string folder) {
  return records::FolderEntry{.id = new_destination_id(), .folder = std::move(folder)};
}

LoadedFile read_destination_file(const fs::path& path) {
  LoadedFile loaded;
  // The result has two layers: the outer one tells a read failure, the inner one an absent file,
  // which leaves nothing to set aside.
  const auto text = files::read_if_exists(path);
  if (!text) {
    set_aside(path, text.error().describe());
    return loaded;
  }
  if (!*text)
    return loaded;
  // With exceptions switched off, bad syntax gives a discarded value instead of a throw. A
  // zero-length file ends there too and is set aside as not JSON.
  const Sorted json = Sorted::parse(**text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    set_aside(path, json.is_discarded() ? "it is not JSON" : "it is not a JSON object");
    return loaded;
  }
  // The presence of this key decides the form. The one-folder keys beside it repeat the first
  // folder and are not read, or that folder would be listed twice.
  if (json.contains("destinations")) {
    loaded.file.destinations = read_each<Destination>(json, "destinations", read_destination);
    loaded.file.removed = read_each<records::Removed>(json, "removed", read_plain<records::Removed>);
    loaded.file.removed_buckets =
        read_each<records::RemovedBucket>(json, "removed_buckets", read_plain<records::RemovedBucket>);
    if (const auto computer = json.find("computer"); computer != json.end() && computer->is_string())
      loaded.file.computer = computer->get<std::string>();
    return loaded;
  }
  auto single = records::read_json<records::Single>(json);
  if (!single) {
    set_aside(path, single.error().message);
    return loaded;
  }
  if (single->folder) {
    records::FolderEntry entry = new_folder_entry(std::move(*single->folder));
    entry.last_copy = single->last_copy;
    entry.failed = single->failed;
    entry.written = std::move(single->written);
    loaded.file.destinations.emplace_back(std::move(entry));
  }
  // The id given to the folder above exists only in memory so far. Unless the list is written
  // back, the next load would give the same folder a different id. The flag is set even when the
  // old form named no folder.
  loaded.rewrite = true;
  return loaded;
}

std::expected<std::string, error::CommandError> destination_file_text(const BackupFolderFile& file) {
  try {
    Sorted top = Sorted::object();
    Sorted destinations = Sorted::array();
    for (const Destination& destination : file.destinations)
      std::visit([&](const auto& entry) { destinations.push_back(sorted(records::to_json(entry))); }, destination);
    top["destinations"] = std::move(destinations);
    top["removed"] = sorted(records::to_json(file.removed));
    // "removed" is written even when it is empty, while this key and "removed_buckets" appear only
    // when they have content.
    if (file.computer)
      top["computer"] = *file.computer;
    if (!file.removed_buckets.empty())
      top["removed_buckets"] = sorted(records::to_json(file.removed_buckets));
    // A reader that knows only the one-folder form still finds a folder.
    for (const Destination& destination : file.destinations) {
      // Buckets have no one-folder form and are passed over. A list of bucket, folder A, folder B
      // gets the keys of A, and a list of buckets alone gets none.
      if (const auto* folder = std::get_if<records::FolderEntry>(&destination)) {
        const records::Single single{.folder = folder->folder,
                                     .last_copy = folder->last_copy,
                                     .failed = folder->failed,
                                     .written = folder->written};
        const Sorted keys = sorted(records::to_json(single));
        for (const auto& [key, value] : keys.items())
          top[key] = value;
        break;
      }
    }
    return top.dump(2);
  } catch (const nlohmann::json::exception& failed) {
    // A folder name that is not UTF-8 has no JSON form.
    const std::string_view what = failed.what();
    // nlohmann's message for such text contains "UTF-8", and the search relies on that. Other JSON
    // failures keep their own message.
    return std::unexpected(error::command_error_new(
        error::ErrorCode::internal, std::nullopt,
        what.find("UTF-8") != std::string_view::npos ? "path contains invalid UTF-8 characters" : what));
  }
}

std::expected<void, error::CommandError> save_backup_folders(const fs::path& path, const BackupFolderFile& file) {
  // The text is complete before the disk is touched, so a name that cannot be encoded leaves the
  // earlier file as it was.
  auto text = destination_file_text(file);
  if (!text)
    return std::unexpected(std::move(text.error()));
  // The temporary's name comes from the path alone, so two saves at once would contend for the
  // same temporary file.
  const files::ReplaceOptions options{.mode = std::nullopt,
                                      .folders = files::MissingFolders::create,
                                      .temporary = library_state::temporary_path(path),
                                      .after_failure = files::AfterFailure::remove_temporary};
  if (auto written = files::replace(path, *text, options); !written)
    return std::unexpected(error::error_from_io(written.error()));
  return {};
}

// Bucket "photos" with prefix "mac/" on host nas, port 9000, gives "photos/mac/ · nas:9000". An
// endpoint that does not parse or has no host is shown as it was typed.
std::string bucket_view_path(const records::BucketSettings& settings) {
  const auto endpoint = url::Url::parse(settings.endpoint);
  const std::string host =
      endpoint && endpoint->has_host() && !endpoint->host().empty() ? host_and_port(*endpoint) : settings.endpoint;
  return settings.bucket + "/" + settings.prefix + " \u00b7 " + host;
}

// The result is stored in the removed list and compared as text, so a change of format would
// orphan the stored records. Bucket and prefix keep their case, and "mac" and "mac/" are different
// places, so the prefix has to be normalised beforehand. A path in a parsed endpoint does not
// count.
std::string bucket_place(const records::BucketSettings& settings) {
  const auto endpoint = url::Url::parse(settings.endpoint);
  const std::string where =
      endpoint ? std::string(endpoint->scheme()) + "://" + host_and_port(*endpoint) : lower_ascii(settings.endpoint);
  return where + "|" + settings.bucket + "|" + settings.prefix;
}

std::vector<records::DestinationView> destination_views(const std::vector<Destination>& destinations) {
  std::vector<records::DestinationView> views;
  views.reserve(destinations.size());
  for (const Destination& destination : destinations) {
    if (const auto* folder = std::get_if<records::FolderEntry>(&destination)) {
      std::string path;
      // A stored folder name may hold bytes that are not UTF-8. The view gets a repaired copy, so
      // the id and not this path identifies the entry.
      url::append_utf8_repaired(path, folder->folder);
      views.push_back(records::DestinationView{.id = folder->id,
                                               .kind = "folder",
                                               .path = std::move(path),
                                               .last_copy_at = folder->last_copy,
                                               .unreachable = folder->failed});
      continue;
    }
    const auto& bucket = std::get<records::BucketEntry>(destination);
    views.push_back(records::DestinationView{.id = bucket.id,
                                             .kind = "bucket",
                                             .path = bucket_view_path(bucket.bucket),
                                             .last_copy_at = bucket.last_copy,
                                             .size = bucket.size,
                                             .unreachable = bucket.failed,
                                             .problem = bucket.problem,
                                             .sealed = bucket.public_key.has_value(),
                                             .checked_at = bucket.checked});
  }
  return views;
}

// A trailing separator shows up as an empty last component, which is why empty parts are dropped:
// "/a/b/" and "/a/b" both become "/", "a", "b". The disk is not consulted, so links and ".." are
// not resolved; callers that care pass canonical paths.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> left;
  std::vector<fs::path> right;
  for (const fs::path& part : a)
    if (!part.empty())
      left.push_back(part);
  for (const fs::path& part : b)
    if (!part.empty())
      right.push_back(part);
  return left == right;
}

} // namespace tessalytack::backup
