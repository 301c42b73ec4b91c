#include "offline/offline_copy.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "db/utf8.hpp"
#include "html/html_fragment.hpp"
#include "io/runtime.hpp"
#include "net/page_client.hpp"
#include "records/json_document.hpp"
#include "records/json_text.hpp"
#include "url/url.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>

namespace tessalytack::offline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReferencePrefix = "tessaly-offline:";

// The absolute http or https address `src` names against the page, or none.
std::optional<std::string> resolved_image(std::string_view src, const std::optional<url::Url>& base) {
  auto address = url::Url::parse(src, base ? &*base : nullptr);
  if (!address || (address->scheme() != "http" && address->scheme() != "https"))
    return std::nullopt;
  return address->href();
}

// Whether `src` names a picture in the program's own offline scheme, which only the rewriting
// below may write: a page's own reference of that kind is not the page's to make. Read as a
// browser reads a src, past leading white space and in either case.
bool names_offline_picture(std::string_view src) {
  const std::size_t start = src.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos || src.size() - start < kReferencePrefix.size())
    return false;
  return std::ranges::equal(src.substr(start, kReferencePrefix.size()), kReferencePrefix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a | 0x20) : a) == b;
  });
}

std::optional<url::Url> base_of(std::string_view page) {
  auto parsed = url::Url::parse(page);
  return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

html::FragmentAttribute* find_attribute(std::vector<html::FragmentAttribute>& attributes, std::string_view name) {
  const auto found = std::ranges::find(attributes, name, &html::FragmentAttribute::name);
  return found == attributes.end() ? nullptr : &*found;
}

std::string file_name_for(std::size_t index, OfflineImageKind kind) {
  std::string number = std::to_string(index + 1);
  if (number.size() < 2)
    number.insert(0, "0");
  return number + "." + std::string(offline_image_extension(kind));
}

// The page and its pictures are the person's reading: for them alone, in a folder of theirs.
std::expected<void, IoError> write_whole(const fs::path& path, std::string_view bytes) {
  return files::write_private_file(path, bytes);
}

std::optional<std::string> read_whole(const fs::path& path) {
  // Only regular files: a folder under an image's name is skipped.
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    return std::nullopt;
  auto bytes = files::read(path);
  return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}

// "data:", the media type, ";base64," and the bytes in standard Base64, written once into a
// text of its final size.
std::string data_address(OfflineImageKind kind, std::string_view bytes) {
  const std::string_view media = offline_image_media_type(kind);
  constexpr std::string_view head = "data:", tail = ";base64,";
  const std::size_t start = head.size() + media.size() + tail.size();
  std::string out(start + 4 * ((bytes.size() + 2) / 3), '\0');
  out.replace(0, start, std::string(head) + std::string(media) + std::string(tail));
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(start + static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// What the image fetches of one save hand back, by their place in the address list. Once the
// save has stopped waiting, late answers are dropped.
struct ImageHarvest {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t pending = 0;
  std::uint64_t bytes = 0;
  bool closed = false;
  std::vector<std::optional<OfflineImage>> images;
};

// Marks its fetch as answered when it goes, so an answer that never comes (the runtime
// stopping) does not keep the save waiting.
struct Arrival {
  std::shared_ptr<ImageHarvest> harvest;
  std::size_t index;
  std::uint64_t budget;
  bool done = false;

  void take(std::optional<OfflineImage> image) {
    const std::scoped_lock lock(harvest->mutex);
    done = true;
    --harvest->pending;
    harvest->changed.notify_all();
    if (harvest->closed || !image)
      return;
    // A total exactly at the budget is allowed.
    if (harvest->bytes + image->bytes.size() > budget)
      return;
    harvest->bytes += image->bytes.size();
    harvest->images[index] = std::move(image);
  }
  ~Arrival() {
    if (done || !harvest)
      return;
    const std::scoped_lock lock(harvest->mutex);
    --harvest->pending;
    harvest->changed.notify_all();
  }
  Arrival(std::shared_ptr<ImageHarvest> h, std::size_t i, std::uint64_t b)
      : harvest(std::move(h)), index(i), budget(b) {}
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;
};

// Fetches the images and writes those that came into the staged "images" folder; answers the
// address-to-file map and the bytes written.
std::pair<std::map<std::string, std::string>, std::uint64_t> save_images(io::Runtime& runtime,
                                                                         const std::vector<std::string>& addresses,
                                                                         const fs::path& folder,
                                                                         const OfflineSaveLimits& limits) {
  auto harvest = std::make_shared<ImageHarvest>();
  harvest->images.resize(addresses.size());
  harvest->pending = addresses.size();
  io::Limit gate(limits.parallel_fetches);
  const auto deadline = std::chrono::steady_clock::now() + limits.image_time;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto address = url::Url::parse(addresses[i]);
    auto arrival = std::make_shared<Arrival>(harvest, i, limits.image_budget);
    if (!address) {
      arrival->take(std::nullopt);
      continue;
    }
    fetch_image_bytes(runtime, *address, limits.fetch, gate, deadline,
                      [arrival](OfflineImageAnswer answer) { arrival->take(std::move(answer.image)); });
  }
  {
    std::unique_lock lock(harvest->mutex);
    // Every fetch ends by the deadline by itself; the margin only covers the last callbacks.
    harvest->changed.wait_until(lock, deadline + std::chrono::seconds(2), [&] { return harvest->pending == 0; });
    harvest->closed = true;
  }
  std::map<std::string, std::string> saved;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::optional<OfflineImage>& image = harvest->images[i];
    if (!image)
      continue;
    const std::string name = file_name_for(i, image->kind);
    if (!write_whole(folder / name, image->bytes))
      continue;
    saved.emplace(addresses[i], name);
    written += image->bytes.size();
  }
  return {std::move(saved), written};
}

} // namespace

std::vector<std::string> collect_offline_images(std::string_view html, std::string_view page, std::size_t max) {
  const std::optional<url::Url> base = base_of(page);
  std::vector<std::string> found;
  (void)html::rewrite_html_fragment(html, [&](std::string_view tag, std::vector<html::FragmentAttribute>& attributes) {
    if (tag != "img" || found.size() >= max)
      return true;
    if (const html::FragmentAttribute* src = find_attribute(attributes, "src"))
      if (auto address = resolved_image(src->value, base); address && std::ranges::find(found, *address) == found.end())
        found.push_back(std::move(*address));
    return true;
  });
  return found;
}

std::string clean_article_html(std::string_view html, std::string_view page,
                               const std::map<std::string, std::string>& saved) {
  const std::optional<url::Url> base = base_of(page);
  return html::rewrite_html_fragment(html, [&](std::string_view tag, std::vector<html::FragmentAttribute>& attributes) {
    if (tag == "source")
      return false;
    std::erase_if(attributes, [](const html::FragmentAttribute& a) { return a.name == "srcset" || a.name == "sizes"; });
    if (tag != "img")
      return true;
    if (html::FragmentAttribute* src = find_attribute(attributes, "src")) {
      if (auto address = resolved_image(src->value, base)) {
        const auto file = saved.find(*address);
        src->value = file == saved.end() ? std::move(*address) : std::string(kReferencePrefix) + file->second;
      } else if (names_offline_picture(src->value)) {
        std::erase_if(attributes, [](const html::FragmentAttribute& a) { return a.name == "src"; });
      }
    }
    return true;
  });
}

OfflineResult<StagedCopy> stage_offline_copy(io::Runtime& runtime, const fs::path& root, std::int64_t id,
                                             const records::OfflineArticle& article, const OfflineSaveLimits& limits) {
  auto created = StagedCopy::create(root, id);
  if (!created)
    return std::unexpected(created.error());
  StagedCopy staged = std::move(*created);
  const fs::path folder = *staged.folder();
  const std::vector<std::string> addresses = collect_offline_images(article.html, article.url, limits.max_images);
  std::map<std::string, std::string> saved;
  std::uint64_t image_bytes = 0;
  if (!addresses.empty() && !net::PageClient::build(limits.fetch))
    return std::unexpected(OfflineProblem{OfflineProblem::Kind::NoHttpClient, "the HTTP library could not start"});
  if (!addresses.empty())
    std::tie(saved, image_bytes) = save_images(runtime, addresses, folder / "images", limits);
  const std::string html = clean_article_html(article.html, article.url, saved);
  const std::string record = TRY(offline_article_json(article));
  if (auto written = write_whole(folder / "article.html", html); !written)
    return std::unexpected(written.error());
  if (auto written = write_whole(folder / "article.json", record); !written)
    return std::unexpected(written.error());
  staged.bytes = static_cast<std::int64_t>(html.size() + record.size() + image_bytes);
  staged.images = static_cast<std::int64_t>(saved.size());
  return staged;
}

std::optional<OfflineImageRef> parse_offline_image_ref(std::string_view text) {
  if (!text.starts_with(kReferencePrefix))
    return std::nullopt;
  const std::string_view name = text.substr(kReferencePrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 3)
    return std::nullopt;
  if (!std::ranges::all_of(name.substr(0, dot), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto kind = offline_image_kind_of(name.substr(dot + 1));
  if (!kind)
    return std::nullopt;
  return OfflineImageRef{std::string(name), *kind};
}

std::expected<std::optional<LoadedOfflineCopy>, db::DbError> load_offline_copy(db::Connection& connection,
                                                                               const fs::path& root, std::int64_t id) {
  std::optional<records::OfflineCopy> row = TRY(read_offline_copy_row(connection, id));
  if (!row)
    return std::nullopt;
  const fs::path folder = offline_folder_name(root, id);
  std::optional<std::string> html = read_whole(folder / "article.html");
  std::optional<std::string> record = read_whole(folder / "article.json");
  if (!html || !record || !db::is_valid_utf8(*html))
    return std::nullopt;
  LoadedOfflineCopy loaded{std::move(*row), std::move(*html), std::move(*record), {}};
  std::error_code error;
  for (fs::directory_iterator it(folder / "images", error), end; !error && it != end; it.increment(error)) {
    // A name that is not UTF-8 never makes a reference, whatever replaces its bytes.
    const std::string name = it->path().filename().string();
    if (!db::is_valid_utf8(name) || !parse_offline_image_ref(std::string(kReferencePrefix) + name))
      continue;
    if (auto bytes = read_whole(it->path()))
      loaded.images.emplace(name, std::move(*bytes));
  }
  return loaded;
}

namespace {

// The edit that puts each saved picture inline as a data: address and takes the src off a
// reference to a picture that is not there.
html::FragmentEdit inline_images(const LoadedOfflineCopy& copy) {
  return [&copy](std::string_view tag, std::vector<html::FragmentAttribute>& attributes) {
    if (tag != "img")
      return true;
    const auto src = std::ranges::find(attributes, std::string_view("src"), &html::FragmentAttribute::name);
    if (src == attributes.end() || !src->value.starts_with(kReferencePrefix))
      return true;
    const auto ref = parse_offline_image_ref(src->value);
    const auto file = ref ? copy.images.find(ref->file_name) : copy.images.end();
    if (file == copy.images.end())
      attributes.erase(src);
    else
      src->value = data_address(ref->kind, file->second);
    return true;
  };
}

// The stored article with an empty html: none when "article.json" is damaged.
std::optional<records::OfflineArticle> stored_article(const LoadedOfflineCopy& copy) {
  auto record = records::parse_json(copy.record);
  if (!record)
    return std::nullopt;
  // Whatever "html" the record holds gives way to the article's own.
  if (record->is_object())
    (*record)["html"] = "";
  auto article = records::read_json<records::OfflineArticle>(*record);
  if (!article)
    return std::nullopt;
  return std::move(*article);
}

// Room to grow in: the answer's html holds each referred picture in Base64, and escaping can
// lengthen the rest a little.
std::size_t answer_estimate(const LoadedOfflineCopy& copy) {
  std::size_t size = copy.html.size() + copy.html.size() / 8 + copy.record.size() + 1024;
  for (std::size_t at = copy.html.find(kReferencePrefix); at != std::string::npos;
       at = copy.html.find(kReferencePrefix, at + 1)) {
    // A file name is at most three digits, ".", and four letters.
    std::string_view name = std::string_view(copy.html).substr(at + kReferencePrefix.size(), 8);
    name = name.substr(0, name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz."));
    const auto file = copy.images.find(std::string(name));
    if (file != copy.images.end())
      size += 64 + 4 * ((file->second.size() + 2) / 3);
  }
  return size;
}

} // namespace

std::optional<records::OfflineCopyView> offline_article_for_display(const LoadedOfflineCopy& copy) {
  std::optional<records::OfflineArticle> article = stored_article(copy);
  if (!article)
    return std::nullopt;
  article->html = html::rewrite_html_fragment(copy.html, inline_images(copy));
  return records::OfflineCopyView{copy.row, std::move(*article)};
}

std::optional<std::string> offline_copy_answer(const LoadedOfflineCopy& copy) {
  const std::optional<records::OfflineArticle> article = stored_article(copy);
  if (!article)
    return std::nullopt;
  // Everything but the html is small: the record writer writes it, with an empty html that
  // stands just before the closing "words".
  const std::string frame = records::to_json(records::OfflineCopyView{copy.row, *article})
                                .dump(-1, ' ', false, records::Json::error_handler_t::replace);
  const std::string tail = ",\"words\":" + std::to_string(article->words) + "}}";
  constexpr std::string_view empty_html = "\"html\":\"\"";
  if (!frame.ends_with(std::string(empty_html) + tail))
    return std::nullopt;
  std::string out;
  out.reserve(answer_estimate(copy) + frame.size());
  out.append(frame, 0, frame.size() - tail.size() - 1);
  html::write_html_fragment(copy.html, inline_images(copy),
                            [&out](std::string_view piece) { records::append_json_string_content(out, piece); });
  out += '"';
  out += tail;
  return out;
}

} // namespace tessalytack::offline
