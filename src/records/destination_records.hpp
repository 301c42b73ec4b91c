// The records of the backup destinations: where a bucket is, a folder or bucket destination as
// the destinations file keeps it, the destinations removed earlier, the file's older one-folder
// form, and what the page sees of each destination. Plain values; any thread.
#pragma once

#include "records/json_form.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::records {

// An instant as RFC 3339 text in UTC ending in "Z", with no fraction or the fewest of 3, 6 or 9
// digits that hold it; read from any offset.
struct Instant {
  values::UtcTime at{};
  bool operator==(const Instant&) const = default;
};

[[nodiscard]] std::string format_instant(values::UtcTime at);

template <> struct Codec<Instant> {
  static Json write(const Instant& value) { return format_instant(value.at); }
  template <class J> static ReadResult<Instant> read(const J& value, const ReadContext& context) {
    const std::string text = TRY(Codec<std::string>::read(value, context));
    return read_instant(text);
  }
  static ReadResult<Instant> read_instant(const std::string& text);
};

struct BucketSettings {
  std::string endpoint{};
  std::string region{};
  std::string bucket{};
  std::string prefix{};
  bool path_style = false;
  std::string key_id{};
  bool plain_http_ok = false;
  bool operator==(const BucketSettings&) const = default;
};

constexpr auto json_form(std::type_identity<BucketSettings>) {
  using S = BucketSettings;
  return record<S>("BucketSettings", field("endpoint", &S::endpoint), field("region", &S::region),
                   field("bucket", &S::bucket), field("prefix", &S::prefix), field("path_style", &S::path_style),
                   field("key_id", &S::key_id), field("plain_http_ok", &S::plain_http_ok));
}

enum class BucketKind : std::uint8_t { bucket };

constexpr auto json_form(std::type_identity<BucketKind>) { return enumeration<BucketKind>("bucket"); }

enum class BucketProblem : std::uint8_t { wrong_keys, no_bucket, offline, refused };

constexpr auto json_form(std::type_identity<BucketProblem>) {
  return enumeration<BucketProblem>("wrong_keys", "no_bucket", "offline", "refused");
}

struct FolderEntry {
  std::string id{};
  // As the person chose it, never canonicalised.
  std::string folder{};
  std::optional<Instant> last_copy{};
  bool failed = false;
  // The copies this program wrote there that still stood after the last copy: the only files
  // it ever prunes.
  std::vector<std::string> written{};
  bool operator==(const FolderEntry&) const = default;
};

constexpr auto json_form(std::type_identity<FolderEntry>) {
  using F = FolderEntry;
  return record<F>("FolderEntry", field("id", &F::id), field("folder", &F::folder), field("last_copy", &F::last_copy),
                   field("failed", &F::failed, Rule::defaulted), field("written", &F::written, Rule::defaulted));
}

struct BucketEntry {
  std::string id{};
  BucketKind kind = BucketKind::bucket;
  BucketSettings bucket{};
  std::string computer{};
  std::optional<std::string> public_key{};
  std::optional<Instant> last_copy{};
  std::optional<std::uint64_t> size{};
  bool failed = false;
  std::optional<BucketProblem> problem{};
  std::vector<std::string> written{};
  std::optional<std::string> fingerprint{};
  std::optional<Instant> checked{};
  bool operator==(const BucketEntry&) const = default;
};

constexpr auto json_form(std::type_identity<BucketEntry>) {
  using B = BucketEntry;
  return record<B>("BucketEntry", field("id", &B::id), field("kind", &B::kind), field("bucket", &B::bucket),
                   field("computer", &B::computer), field("public_key", &B::public_key),
                   field("last_copy", &B::last_copy), field("size", &B::size),
                   field("failed", &B::failed, Rule::defaulted), field("problem", &B::problem),
                   field("written", &B::written, Rule::defaulted), field("fingerprint", &B::fingerprint),
                   field("checked", &B::checked));
}

struct Removed {
  std::string folder{};
  std::vector<std::string> written{};
  bool operator==(const Removed&) const = default;
};

constexpr auto json_form(std::type_identity<Removed>) {
  return record<Removed>("Removed", field("folder", &Removed::folder), field("written", &Removed::written));
}

struct RemovedBucket {
  std::string place{};
  std::vector<std::string> written{};
  bool operator==(const RemovedBucket&) const = default;
};

constexpr auto json_form(std::type_identity<RemovedBucket>) {
  return record<RemovedBucket>("RemovedBucket", field("place", &RemovedBucket::place),
                               field("written", &RemovedBucket::written));
}

// The one-folder form of the destinations file that older versions wrote.
struct Single {
  std::optional<std::string> folder{};
  std::optional<Instant> last_copy{};
  bool failed = false;
  std::vector<std::string> written{};
  bool operator==(const Single&) const = default;
};

constexpr auto json_form(std::type_identity<Single>) {
  using S = Single;
  return record<S>("Single", field("folder", &S::folder), field("last_copy", &S::last_copy),
                   field("failed", &S::failed, Rule::defaulted), field("written", &S::written, Rule::defaulted));
}

struct DestinationView {
  std::string id{};
  // "folder" or "bucket".
  std::string kind{};
  std::string path{};
  std::optional<Instant> last_copy_at{};
  std::optional<std::uint64_t> size{};
  bool unreachable = false;
  std::optional<BucketProblem> problem{};
  std::optional<bool> sealed{};
  std::optional<Instant> checked_at{};
  bool operator==(const DestinationView&) const = default;
};

constexpr auto json_form(std::type_identity<DestinationView>) {
  using V = DestinationView;
  return record<V>("DestinationView", field("id", &V::id), field("kind", &V::kind), field("path", &V::path),
                   field("last_copy_at", &V::last_copy_at), field("size", &V::size),
                   field("unreachable", &V::unreachable), field("problem", &V::problem), field("sealed", &V::sealed),
                   field("checked_at", &V::checked_at));
}

} // namespace tessalytack::records
