// The records of the reader view and offline copies: the answer of a reader page fetch, an
// article as the reader view extracted it, a stored copy, the two together, and the totals of
// all copies. Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::records {

// ---- ReaderPageOutcome: what fetching a page for the reader view gave, tagged by `kind` ----

// A 2xx HTML answer: the final address, its status, the charset its body was decoded with, the
// decoded document, and whether the body is incomplete (cut at the cap, or broken off).
struct ReaderPageHtml {
  std::string url{};
  std::uint16_t status = 0;
  std::string charset{};
  std::string html{};
  bool truncated = false;
  bool operator==(const ReaderPageHtml&) const = default;
};

// An answer outside 200 to 299.
struct ReaderPageStatus {
  std::string url{};
  std::uint16_t status = 0;
  bool operator==(const ReaderPageStatus&) const = default;
};

// A 2xx answer that is not HTML; an empty type when the answer had none that could be kept.
struct ReaderPageNotHtml {
  std::string url{};
  std::string content_type{};
  bool operator==(const ReaderPageNotHtml&) const = default;
};

struct ReaderPageRefused {
  bool operator==(const ReaderPageRefused&) const = default;
};
struct ReaderPageTimeout {
  bool operator==(const ReaderPageTimeout&) const = default;
};
struct ReaderPageFailed {
  bool operator==(const ReaderPageFailed&) const = default;
};

constexpr auto json_form(std::type_identity<ReaderPageHtml>) {
  using P = ReaderPageHtml;
  return record<P>("ReaderPageHtml", field("url", &P::url), field("status", &P::status), field("charset", &P::charset),
                   field("html", &P::html), field("truncated", &P::truncated));
}
constexpr auto json_form(std::type_identity<ReaderPageStatus>) {
  using P = ReaderPageStatus;
  return record<P>("ReaderPageStatus", field("url", &P::url), field("status", &P::status));
}
constexpr auto json_form(std::type_identity<ReaderPageNotHtml>) {
  using P = ReaderPageNotHtml;
  return record<P>("ReaderPageNotHtml", field("url", &P::url), field("content_type", &P::content_type));
}

struct ReaderPageOutcome : std::variant<ReaderPageHtml, ReaderPageStatus, ReaderPageNotHtml, ReaderPageRefused,
                                        ReaderPageTimeout, ReaderPageFailed> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<ReaderPageOutcome>) {
  return tagged<ReaderPageOutcome>("ReaderPageOutcome", "kind", "page", "status", "not_html", "refused", "timeout",
                                   "failed");
}

// ---- Offline copies ----

// An article as the reader view extracted it; `html` is a fragment of the article's content.
struct OfflineArticle {
  std::string url{};
  std::string title{};
  std::optional<std::string> author{};
  std::optional<std::string> site{};
  std::optional<std::string> published{};
  std::optional<std::string> description{};
  std::optional<std::string> language{};
  std::string html{};
  std::int64_t words = 0;
  bool operator==(const OfflineArticle&) const = default;
};

constexpr auto json_form(std::type_identity<OfflineArticle>) {
  using A = OfflineArticle;
  return record<A>("OfflineArticle", field("url", &A::url), field("title", &A::title), field("author", &A::author),
                   field("site", &A::site), field("published", &A::published), field("description", &A::description),
                   field("language", &A::language), field("html", &A::html), field("words", &A::words))
      .refusing_repeated_keys();
}

// One row of offline_copies.
struct OfflineCopy {
  std::int64_t bookmark_id = 0;
  std::string saved_at{};
  std::string url{};
  std::int64_t bytes = 0;
  std::int64_t images = 0;
  std::int64_t words = 0;
  bool operator==(const OfflineCopy&) const = default;
};

constexpr auto json_form(std::type_identity<OfflineCopy>) {
  using C = OfflineCopy;
  return record<C>("OfflineCopy", field("bookmark_id", &C::bookmark_id), field("saved_at", &C::saved_at),
                   field("url", &C::url), field("bytes", &C::bytes), field("images", &C::images),
                   field("words", &C::words));
}

// A stored copy with its article ready to show.
struct OfflineCopyView {
  OfflineCopy copy{};
  OfflineArticle article{};
  bool operator==(const OfflineCopyView&) const = default;
};

constexpr auto json_form(std::type_identity<OfflineCopyView>) {
  using V = OfflineCopyView;
  return record<V>("OfflineCopyView", field("copy", &V::copy), field("article", &V::article));
}

struct OfflineStats {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  bool operator==(const OfflineStats&) const = default;
};

constexpr auto json_form(std::type_identity<OfflineStats>) {
  return record<OfflineStats>("OfflineStats", field("count", &OfflineStats::count),
                              field("bytes", &OfflineStats::bytes));
}

} // namespace tessalytack::records
