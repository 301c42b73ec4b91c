#include "transfer/bookmark_file.hpp"

#include "db/utf8.hpp"
#include "html/html_document.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "url/url.hpp"
#include "values/rfc3339.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::transfer {

namespace {

using namespace std::chrono;

struct FolderHeading {
  std::string name{};
  bool toolbar = false;
  bool unfiled = false;
};

// The folders a link stands in, outermost first: one list for all the links of a folder.
using FolderList = std::shared_ptr<const std::vector<FolderHeading>>;

// The list of the folders open now, made when a link needs it and kept until they change.
class OpenFolders {
public:
  [[nodiscard]] bool empty() const { return folders_.empty(); }
  void push(FolderHeading folder) {
    folders_.push_back(std::move(folder));
    shared_.reset();
  }
  void pop() {
    folders_.pop_back();
    shared_.reset();
  }
  const FolderList& shared() {
    if (!shared_)
      shared_ = std::make_shared<const std::vector<FolderHeading>>(folders_);
    return shared_;
  }

private:
  std::vector<FolderHeading> folders_{};
  FolderList shared_{};
};

struct RawLink {
  std::string href{};
  std::string text{};
  FolderList folders{};
  std::vector<std::string> tag_values{};
  std::optional<std::string> add_date{};
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    return lower(x) == lower(y);
  });
}

bool flag(const html::HtmlElement& element, std::string_view name) {
  const auto value = element.attribute(name);
  return value && ascii_iequals(*value, "true");
}

std::string element_text(const html::HtmlElement& element) { return values::join_words(element.text_content()); }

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

std::vector<RawLink> walk_bookmark_tree(const html::HtmlDocument& document, std::vector<FolderHeading>& top_level) {
  std::vector<RawLink> links;
  OpenFolders folders;
  std::vector<Frame> frames(1);
  // Inside an a or an h3, whose content is read as their text and not walked.
  std::size_t passed_over = 0;
  document.walk({
      .enter =
          [&](const html::HtmlElement& element) {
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
                                        .folders = folders.shared(),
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
                folders.push(std::move(*parent.pending));
                list.pushed = true;
              }
              parent.pending.reset();
              frames.push_back(std::move(list));
            } else {
              frames.emplace_back();
            }
          },
      .leave =
          [&](const html::HtmlElement&) {
            if (passed_over > 0) {
              --passed_over;
              return;
            }
            Frame ended = std::move(frames.back());
            frames.pop_back();
            if (ended.list) {
              if (ended.pushed)
                folders.pop();
            } else if (ended.pending) {
              frames.back().pending = std::move(ended.pending);
            }
          },
      .text = [](std::string_view) {},
  });
  return links;
}

// ---- The quick reader ----
// Reads the markup bookmark files are written in by following, in one pass over the text, what
// the HTML parser would build from it as far as the walk above can tell: which of body, dl, dt,
// dd and p are open (with the parser's rules for closing them), the headings and the links.
// Anything outside that markup makes it give up, and the whole tree is built instead: another
// element, a tag inside a link's or heading's text, a link or heading not closed right after its
// text, a character reference other than a few, a byte that is not UTF-8, a NUL or another control
// that is not white space, a byte-order mark, or nesting deeper than kQuickDepth.

constexpr std::size_t kQuickDepth = 400;

enum class Open : std::uint8_t { body, dl, dt, dd, p };

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A numeric reference the parser reads as the same code point (no control, surrogate or
// non-character, which it maps or flags).
bool plain_code_point(std::uint32_t c) {
  if (c == '\t' || c == '\n')
    return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
    return false;
  return !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
}

// Text or an attribute value as the parser gives it: a line break written CR LF or CR as LF, and
// the few character references below decoded. False for anything that might be another reference.
bool decode_text(std::string_view raw, std::string& out, bool attribute) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n')
        ++i;
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    const std::string_view rest = raw.substr(i + 1);
    constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    bool named = false;
    for (const auto& [name, value] : kNamed) {
      if (rest.starts_with(name)) {
        out += value;
        i += name.size();
        named = true;
        break;
      }
    }
    if (named)
      continue;
    if (!rest.starts_with('#')) {
      // "&" before anything but a letter or digit stays "&", and so does "&name=" in an attribute
      // value (the parser's rule for old query strings); any other name might be a reference.
      std::size_t word = 0;
      while (word < rest.size() && is_ascii_alnum(rest[word]))
        ++word;
      if (word > 0 && !(attribute && word < rest.size() && rest[word] == '='))
        return false;
      out += '&';
      continue;
    }
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    const std::size_t digits_at = hex ? 2 : 1;
    const std::size_t end = rest.find(';', digits_at);
    if (end == std::string_view::npos || end == digits_at || end - digits_at > 6)
      return false;
    std::uint32_t value = 0;
    const auto [stop, error] = std::from_chars(rest.data() + digits_at, rest.data() + end, value, hex ? 16 : 10);
    if (error != std::errc() || stop != rest.data() + end || !plain_code_point(value))
      return false;
    append_utf8(out, value);
    i += end + 1;
  }
  return true;
}

struct QuickAttributes {
  std::optional<std::string> href{}, tags{}, add_date{}, toolbar{}, unfiled{};
};

class QuickReader {
public:
  QuickReader(std::string_view text, std::vector<FolderHeading>& top_level) : text_(text), top_level_(&top_level) {}

  std::optional<std::vector<RawLink>> read() {
    while (at_ < text_.size()) {
      const std::size_t open = text_.find('<', at_);
      if (open == std::string_view::npos)
        break;
      at_ = open;
      if (!tag())
        return std::nullopt;
    }
    return std::move(links_);
  }

private:
  bool tag() {
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with("<!--")) {
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos || rest.substr(4).starts_with(">") || rest.substr(4).starts_with("->"))
        return false;
      at_ += end + 3;
      return true;
    }
    if (rest.size() > 9 && ascii_iequals(rest.substr(0, 9), "<!doctype")) {
      const std::size_t end = rest.find('>');
      if (end == std::string_view::npos)
        return false;
      at_ += end + 1;
      return true;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t i = closing ? 2 : 1;
    std::string name;
    while (i < rest.size() && is_ascii_alnum(rest[i]))
      name += ascii_lower(rest[i++]);
    if (name.empty() || i >= rest.size() || !(is_tag_space(rest[i]) || rest[i] == '>'))
      return false;
    at_ += i;
    return closing ? end_tag(name) : start_tag(name);
  }

  // Reads the attributes up to and past the '>'; false for anything the quick reader does not follow.
  bool attributes(QuickAttributes& found) {
    std::string name;
    std::string value;
    while (true) {
      while (at_ < text_.size() && is_tag_space(text_[at_]))
        ++at_;
      if (at_ >= text_.size())
        return false;
      if (text_[at_] == '>') {
        ++at_;
        return true;
      }
      name.clear();
      while (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '=' && text_[at_] != '>') {
        const char c = text_[at_++];
        if (c == '"' || c == '\'' || c == '<' || c == '/')
          return false;
        name += ascii_lower(c);
      }
      while (at_ < text_.size() && is_tag_space(text_[at_]))
        ++at_;
      std::string_view raw;
      if (at_ < text_.size() && text_[at_] == '=') {
        ++at_;
        while (at_ < text_.size() && is_tag_space(text_[at_]))
          ++at_;
        if (at_ >= text_.size())
          return false;
        const char quote = text_[at_];
        if (quote == '"' || quote == '\'') {
          const std::size_t end = text_.find(quote, at_ + 1);
          if (end == std::string_view::npos)
            return false;
          raw = text_.substr(at_ + 1, end - at_ - 1);
          at_ = end + 1;
          if (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '>')
            return false;
        } else {
          const std::size_t start = at_;
          while (at_ < text_.size() && !is_tag_space(text_[at_]) && text_[at_] != '>') {
            const char c = text_[at_++];
            if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`')
              return false;
          }
          raw = text_.substr(start, at_ - start);
        }
      }
      std::optional<std::string>* slot = name == "href"                       ? &found.href
                                         : name == "tags"                     ? &found.tags
                                         : name == "add_date"                 ? &found.add_date
                                         : name == "personal_toolbar_folder"  ? &found.toolbar
                                         : name == "unfiled_bookmarks_folder" ? &found.unfiled
                                                                              : nullptr;
      // The first of two equal names counts, as in the parser.
      if (std::ranges::find(seen_, name) != seen_.end())
        slot = nullptr;
      seen_.push_back(name);
      if (!decode_text(raw, value, true))
        return false;
      if (slot != nullptr)
        *slot = value;
    }
  }

  // The text up to the element's end tag, which must follow it at once.
  bool text_until(std::string_view end_tag, std::string& text) {
    const std::size_t end = text_.find('<', at_);
    if (end == std::string_view::npos || end + end_tag.size() > text_.size() ||
        !ascii_iequals(text_.substr(end, end_tag.size()), end_tag))
      return false;
    if (!decode_text(text_.substr(at_, end - at_), text, false))
      return false;
    at_ = end + end_tag.size();
    return true;
  }

  bool start_tag(const std::string& name) {
    QuickAttributes found;
    seen_.clear();
    if (!attributes(found))
      return false;
    if (name == "dl") {
      close_p();
      return open(Open::dl);
    }
    if (name == "dt" || name == "dd") {
      for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i] == Open::dt || open_[i] == Open::dd) {
          while (open_.size() > i)
            close();
          break;
        }
        if (open_[i] != Open::p)
          break;
      }
      close_p();
      return open(name == "dt" ? Open::dt : Open::dd);
    }
    if (name == "p") {
      close_p();
      return open(Open::p);
    }
    if (name == "a") {
      std::string text;
      if (!text_until("</a>", text))
        return false;
      if (found.href) {
        links_.push_back(RawLink{.href = std::move(*found.href),
                                 .text = values::join_words(text),
                                 .folders = folders_.shared(),
                                 .tag_values = found.tags ? split_commas(*found.tags) : std::vector<std::string>{},
                                 .add_date = std::move(found.add_date)});
      }
      return true;
    }
    if (name == "h3") {
      close_p();
      std::string text;
      if (!text_until("</h3>", text))
        return false;
      const auto is_true = [](const std::optional<std::string>& value) {
        return value && ascii_iequals(*value, "true");
      };
      frames_.back().pending = FolderHeading{
          .name = values::join_words(text), .toolbar = is_true(found.toolbar), .unfiled = is_true(found.unfiled)};
      return true;
    }
    std::string ignored;
    if (name == "h1") {
      close_p();
      return text_until("</h1>", ignored);
    }
    if (name == "title")
      return text_until("</title>", ignored);
    if (name == "hr") {
      close_p();
      return true;
    }
    // An element the walk enters and leaves with nothing inside, or the html element given again.
    return name == "meta" || name == "html";
  }

  bool end_tag(const std::string& name) {
    QuickAttributes found;
    seen_.clear();
    if (!attributes(found))
      return false;
    if (name == "dl" || name == "dt" || name == "dd") {
      const Open kind = name == "dl" ? Open::dl : name == "dt" ? Open::dt : Open::dd;
      if (std::ranges::find(open_, kind) == open_.end())
        return true;
      while (open_.back() != kind)
        close();
      close();
      return true;
    }
    if (name == "p") {
      // Without an open p the parser makes an empty one, which the walk passes through.
      close_p();
      return true;
    }
    // Ends of void elements and of the html element change nothing open here.
    return name == "meta" || name == "html";
  }

  void close_p() {
    if (std::ranges::find(open_, Open::p) == open_.end())
      return;
    while (open_.back() != Open::p)
      close();
    close();
  }

  bool open(Open kind) {
    if (open_.size() >= kQuickDepth)
      return false;
    Frame& parent = frames_.back();
    Frame frame{.list = kind == Open::dl};
    if (frame.list) {
      if (parent.pending) {
        if (folders_.empty())
          top_level_->push_back(*parent.pending);
        folders_.push(std::move(*parent.pending));
        frame.pushed = true;
      }
      parent.pending.reset();
    }
    frames_.push_back(std::move(frame));
    open_.push_back(kind);
    return true;
  }

  void close() {
    Frame ended = std::move(frames_.back());
    frames_.pop_back();
    open_.pop_back();
    if (ended.list) {
      if (ended.pushed)
        folders_.pop();
    } else if (ended.pending) {
      frames_.back().pending = std::move(ended.pending);
    }
  }

  std::string_view text_;
  std::vector<FolderHeading>* top_level_;
  std::size_t at_ = 0;
  std::vector<RawLink> links_{};
  OpenFolders folders_{};
  std::vector<Open> open_{Open::body};
  std::vector<Frame> frames_{Frame{}};
  std::vector<std::string> seen_{};
};

std::optional<std::vector<RawLink>> read_bookmark_stream(std::string_view text, std::vector<FolderHeading>& top_level) {
  // The parser reads C0 controls other than white space, and DEL, its own way.
  const auto control = [](char c) {
    return (c >= 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F;
  };
  if (text.starts_with("\xEF\xBB\xBF") || std::ranges::any_of(text, control) || !db::is_valid_utf8(text))
    return std::nullopt;
  return QuickReader(text, top_level).read();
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

namespace {

BookmarkFile bookmark_file_of(std::vector<RawLink> raw, const std::vector<FolderHeading>& top_level,
                              values::UtcTime now);

std::vector<RawLink> read_bookmark_tree(std::string_view text, std::vector<FolderHeading>& top_level) {
  const auto document = html::HtmlDocument::parse(text);
  return walk_bookmark_tree(document, top_level);
}

} // namespace

std::optional<BookmarkFile> parse_bookmark_file_quickly(std::string_view text, values::UtcTime now) {
  std::vector<FolderHeading> top_level;
  auto raw = read_bookmark_stream(text, top_level);
  if (!raw)
    return std::nullopt;
  return bookmark_file_of(std::move(*raw), top_level, now);
}

BookmarkFile parse_bookmark_file_by_tree(std::string_view text, values::UtcTime now) {
  std::vector<FolderHeading> top_level;
  std::vector<RawLink> raw = read_bookmark_tree(text, top_level);
  return bookmark_file_of(std::move(raw), top_level, now);
}

BookmarkFile parse_bookmark_text(std::string text, values::UtcTime now) {
  std::vector<FolderHeading> top_level;
  std::optional<std::vector<RawLink>> raw = read_bookmark_stream(text, top_level);
  if (!raw) {
    top_level.clear();
    raw = read_bookmark_tree(text, top_level);
  }
  // The links hold all they need of it now.
  text = std::string();
  return bookmark_file_of(std::move(*raw), top_level, now);
}

BookmarkFile parse_bookmark_file(std::string_view text, values::UtcTime now) {
  if (auto quick = parse_bookmark_file_quickly(text, now))
    return std::move(*quick);
  return parse_bookmark_file_by_tree(text, now);
}

namespace {

// For maps keyed by text that are asked with a view of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Takes each link's texts over rather than copying them, and lets go of the rest of it once its
// entry is made, so that the raw links and the file are not held whole side by side.
BookmarkFile bookmark_file_of(std::vector<RawLink> raw, const std::vector<FolderHeading>& top_level,
                              values::UtcTime now) {
  const bool has_unfiled = std::ranges::any_of(top_level, &FolderHeading::unfiled);
  const bool has_toolbar = !has_unfiled && std::ranges::any_of(top_level, &FolderHeading::toolbar);

  BookmarkFile file;
  // Never more links than raw ones: the kept addresses below stay where they are.
  file.links.reserve(raw.size());
  // The addresses of the links made so far, seen in the links themselves.
  std::unordered_set<std::string_view> kept;
  kept.reserve(raw.size());
  // A file names the same few tags on many links, and each form goes through the case mapping.
  std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> tag_forms;
  url::Url parsed;
  FolderList folders;
  std::vector<std::string> names;
  for (RawLink& taken : raw) {
    RawLink link = std::move(taken);
    const std::string_view trimmed = values::trim_white_space(link.href);
    std::string address = trimmed.size() == link.href.size() ? std::move(link.href) : std::string(trimmed);
    const auto skip = [&](SkipReason reason) { file.skipped.push_back({std::move(address), reason}); };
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
    if (kept.contains(address)) {
      skip(SkipReason::repeated);
      continue;
    }
    FileLink out{.url = std::move(address), .title = std::move(link.text)};
    // The links of one folder share its list, read once.
    if (link.folders != folders) {
      folders = link.folders;
      names.clear();
      for (std::size_t i = 0; folders && i < folders->size(); ++i) {
        const FolderHeading& folder = (*folders)[i];
        if (has_unfiled ? folder.toolbar || folder.unfiled : has_toolbar && i == 0)
          continue;
        const std::string_view name = values::trim_white_space(folder.name);
        if (!name.empty())
          names.emplace_back(name);
      }
    }
    const std::size_t in_path = std::min<std::size_t>(names.size(), 3);
    out.collection_path.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(in_path));
    const auto add_tag = [&](std::string_view candidate) {
      const std::string_view trimmed = values::trim_white_space(candidate);
      auto form = tag_forms.find(trimmed);
      if (form == tag_forms.end())
        form = tag_forms.emplace(std::string(trimmed), library::tag_name_form(trimmed)).first;
      const std::optional<std::string>& tag = form->second;
      if (tag && std::ranges::find(out.tags, *tag) == out.tags.end())
        out.tags.push_back(*tag);
    };
    for (std::size_t i = in_path; i < names.size(); ++i)
      add_tag(names[i]);
    for (const std::string& value : link.tag_values)
      add_tag(value);
    if (link.add_date)
      out.created_at = bookmark_add_date(*link.add_date, now);
    kept.insert(file.links.emplace_back(std::move(out)).url);
  }
  return file;
}

} // namespace

} // namespace tessalytack::transfer
