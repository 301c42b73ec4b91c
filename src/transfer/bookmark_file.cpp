#include "transfer/bookmark_file.hpp"

#include "library/bookmarks/bookmark_tags.hpp"
#include "url/url.hpp"
#include "values/rfc3339.hpp"
#include "values/white_space.hpp"
#include "web/html_document.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_set>

namespace tessalytack::transfer {

namespace {

using namespace std::chrono;

struct FolderHeading {
  std::string name{};
  bool toolbar = false;
  bool unfiled = false;
};

struct RawLink {
  std::string href{};
  std::string text{};
  std::vector<FolderHeading> folders{};
  std::vector<std::string> tag_values{};
  std::optional<std::string> add_date{};
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    return lower(x) == lower(y);
  });
}

bool flag(const web::HtmlElement& element, std::string_view name) {
  const auto value = element.attribute(name);
  return value && ascii_iequals(*value, "true");
}

std::string element_text(const web::HtmlElement& element) { return values::join_words(element.text_content()); }

std::vector<std::string> split_commas(std::string_view value) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    pieces.emplace_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos)
      return pieces;
    start = comma + 1;
  }
}

// The walk keeps one frame per open element. A frame's pending heading is the h3 met among its
// children that no dl has taken yet; when the element ends, a heading still pending moves up to
// its parent, so a folder's dl may sit inside the dt that holds its h3 or beside it.
struct Frame {
  bool list = false;
  bool pushed = false;
  std::optional<FolderHeading> pending{};
};

std::vector<RawLink> walk_bookmark_tree(const web::HtmlDocument& document, std::vector<FolderHeading>& top_level) {
  std::vector<RawLink> links;
  std::vector<FolderHeading> folders;
  std::vector<Frame> frames(1);
  // Inside an a or an h3, whose content is read as their text and not walked.
  std::size_t passed_over = 0;
  document.walk({
      .enter =
          [&](const web::HtmlElement& element) {
            if (passed_over > 0) {
              ++passed_over;
              return;
            }
            Frame& parent = frames.back();
            const std::string_view name = element.tag_name();
            if (name == "a") {
              if (const auto href = element.attribute("href")) {
                const auto tags = element.attribute("tags");
                const auto add_date = element.attribute("add_date");
                links.push_back(RawLink{.href = std::string(*href),
                                        .text = element_text(element),
                                        .folders = folders,
                                        .tag_values = tags ? split_commas(*tags) : std::vector<std::string>{},
                                        .add_date = add_date ? std::optional<std::string>(*add_date) : std::nullopt});
              }
              passed_over = 1;
            } else if (name == "h3") {
              parent.pending = FolderHeading{.name = element_text(element),
                                             .toolbar = flag(element, "personal_toolbar_folder"),
                                             .unfiled = flag(element, "unfiled_bookmarks_folder")};
              passed_over = 1;
            } else if (name == "dl") {
              Frame list{.list = true};
              if (parent.pending) {
                if (folders.empty())
                  top_level.push_back(*parent.pending);
                folders.push_back(std::move(*parent.pending));
                list.pushed = true;
              }
              parent.pending.reset();
              frames.push_back(std::move(list));
            } else {
              frames.emplace_back();
            }
          },
      .leave =
          [&](const web::HtmlElement&) {
            if (passed_over > 0) {
              --passed_over;
              return;
            }
            Frame ended = std::move(frames.back());
            frames.pop_back();
            if (ended.list) {
              if (ended.pushed)
                folders.pop_back();
            } else if (ended.pending) {
              frames.back().pending = std::move(ended.pending);
            }
          },
      .text = [](std::string_view) {},
  });
  return links;
}

// A whole number with an optional sign, when it fits 64 bits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  const bool plus = text.starts_with('+');
  const std::string_view digits = plus ? text.substr(1) : text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const std::string_view parsed = plus ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (error != std::errc() || end != parsed.data() + parsed.size())
    return std::nullopt;
  return value;
}

std::optional<values::UtcTime> number_time(std::int64_t value) {
  // Seconds that far out lie centuries past any accepted time and would not fit nanoseconds.
  constexpr std::int64_t kFarSeconds = 9'000'000'000;
  const auto from = [](std::int64_t whole_seconds, std::int64_t nanos) -> std::optional<values::UtcTime> {
    if (whole_seconds > kFarSeconds || whole_seconds < -kFarSeconds)
      return std::nullopt;
    return values::UtcTime(seconds(whole_seconds)) + nanoseconds(nanos);
  };
  if (value >= 100'000'000'000'000)
    return from(value / 1'000'000, value % 1'000'000 * 1'000);
  if (value >= 100'000'000'000)
    return from(value / 1'000, value % 1'000 * 1'000'000);
  return from(value, 0);
}

} // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
  case SkipReason::not_web:
    return "not_web";
  case SkipReason::invalid:
    return "invalid";
  case SkipReason::repeated:
    return "repeated";
  }
  return "invalid";
}

std::optional<std::string> bookmark_add_date(std::string_view value, values::UtcTime now) {
  const std::string_view text = values::trim_white_space(value);
  std::optional<values::UtcTime> time;
  if (const auto number = whole_number(text))
    time = number_time(*number);
  else
    time = values::parse_rfc3339(text);
  const values::UtcTime earliest = sys_days(1990y / January / 1);
  if (!time || *time < earliest || *time > now + seconds(86'400))
    return std::nullopt;
  return values::format_timestamp(*time);
}

BookmarkFile parse_bookmark_file(std::string_view text, values::UtcTime now) {
  const auto document = web::HtmlDocument::parse(text);
  std::vector<FolderHeading> top_level;
  const std::vector<RawLink> raw = walk_bookmark_tree(document, top_level);

  const bool has_unfiled = std::ranges::any_of(top_level, &FolderHeading::unfiled);
  const bool has_toolbar = !has_unfiled && std::ranges::any_of(top_level, &FolderHeading::toolbar);

  BookmarkFile file;
  std::unordered_set<std::string> kept;
  url::Url parsed;
  for (const RawLink& link : raw) {
    const std::string address(values::trim_white_space(link.href));
    const auto skip = [&](SkipReason reason) { file.skipped.push_back({address, reason}); };
    if (!url::parse_into(parsed, address)) {
      skip(SkipReason::invalid);
      continue;
    }
    if (parsed.scheme() != "http" && parsed.scheme() != "https") {
      skip(SkipReason::not_web);
      continue;
    }
    if (address.size() > kMaxImportAddress || !parsed.has_host()) {
      skip(SkipReason::invalid);
      continue;
    }
    if (!kept.insert(address).second) {
      skip(SkipReason::repeated);
      continue;
    }
    FileLink out{.url = address, .title = link.text};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < link.folders.size(); ++i) {
      const FolderHeading& folder = link.folders[i];
      if (has_unfiled ? folder.toolbar || folder.unfiled : has_toolbar && i == 0)
        continue;
      const std::string_view name = values::trim_white_space(folder.name);
      if (!name.empty())
        names.emplace_back(name);
    }
    const std::size_t in_path = std::min<std::size_t>(names.size(), 3);
    out.collection_path.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(in_path));
    const auto add_tag = [&](std::string_view candidate) {
      auto tag = library::tag_name_form(values::trim_white_space(candidate));
      if (tag && std::ranges::find(out.tags, *tag) == out.tags.end())
        out.tags.push_back(std::move(*tag));
    };
    for (std::size_t i = in_path; i < names.size(); ++i)
      add_tag(names[i]);
    for (const std::string& value : link.tag_values)
      add_tag(value);
    if (link.add_date)
      out.created_at = bookmark_add_date(*link.add_date, now);
    file.links.push_back(std::move(out));
  }
  return file;
}

} // namespace tessalytack::transfer
