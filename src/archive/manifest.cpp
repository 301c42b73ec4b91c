/*
 * Turns a manifest into JSON and back, writes its timestamps, and condenses its file list into a
 * fingerprint. The fingerprint is computed from the fields and not from the JSON, so indentation
 * or member order in the text cannot change it.
 */
#include "archive/manifest.hpp"

#include "archive/crypto.hpp"
#include "records/json_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tessalytack::archive {

std::string manifest_time_text(UtcClockTime time) {
  using namespace std::chrono;
  const auto nanos = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, so a time before 1970 still has a time of day from 00:00 up.
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss clock{nanos - day};
  const auto fraction = static_cast<std::int64_t>(clock.subseconds().count());
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // 250,000,000 ns gives ".250", 1,500,000 ns ".001500" and 1,500 ns ".000001500". Zero divides
  // evenly too, hence the extra test in each branch.
  if (fraction % 1'000'000 == 0 && fraction != 0)
    text += fmt::format(".{:03}", fraction / 1'000'000);
  else if (fraction % 1'000 == 0 && fraction != 0)
    text += fmt::format(".{:06}", fraction / 1'000);
  else if (fraction != 0)
    text += fmt::format(".{:09}", fraction);
  text.push_back('Z');
  return text;
}

std::string manifest_json(const Manifest& manifest) {
  // With `replace`, invalid UTF-8 in a name or path becomes U+FFFD where the default handler would
  // throw.
  return records::to_json(manifest).dump(2, ' ', false, records::Json::error_handler_t::replace);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = records::read_json_text<Manifest>(text, records::RepeatedKeys::refused);
  if (!manifest)
    return std::unexpected(std::move(manifest).error().message);
  return std::move(*manifest);
}

std::string manifest_fingerprint(const Manifest& manifest) {
  // Pointers are sorted, so the manifest keeps its own order and no entry is copied.
  std::vector<const ManifestFile*> files;
  files.reserve(manifest.files.size());
  for (const ManifestFile& file : manifest.files)
    files.push_back(&file);
  // std::string compares as unsigned bytes, so a path that is a prefix of another comes first.
  std::ranges::stable_sort(files, {}, [](const ManifestFile* file) { return std::string_view(file->path); });
  Sha256 digest;
  for (const ManifestFile* file : files) {
    digest.update(file->path);
    // The explicit length matters: the literal alone would convert to an empty view, and path "a1"
    // with size 2 would hash like path "a" with size 12.
    digest.update(std::string_view("\0", 1));
    digest.update(std::to_string(file->size));
    digest.update(std::string_view("\0", 1));
    digest.update(file->sha256);
    digest.update("\n");
  }
  const auto bytes = digest.finish();
  return lower_hex(bytes);
}

} // namespace tessalytack::archive
