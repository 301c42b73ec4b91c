/*
 * Turns a picture path into a typed request and answers it with a status, headers and a body. The
 * path is parsed on the caller's thread; a blocking step then finds the source address and tries
 * the cache, and only when that holds neither a picture nor a recorded miss does fetch_picture
 * build one, whose file is read in a second blocking step. The `done` callback is moved along this
 * chain, so each branch ends by calling it or by passing it on. A refused picture still answers
 * 200, with a transparent image; other failures are an empty 400 or 404.
 */
#include "pictures/picture_scheme.hpp"

#include "db/utf8.hpp"
#include "pictures/picture_codecs.hpp"
#include "pictures/picture_fetch.hpp"
#include "url/percent_encode.hpp"

#include <algorithm>
#include <charconv>

namespace tessalytack::pictures {

namespace {

constexpr auto build_wait = std::chrono::seconds(3);

// 1 to 18 characters: an optional sign and decimal digits.
std::optional<std::int64_t> parse_id(std::string_view text) {
  // Eighteen characters keep the value below 10^18, which fits 64 bits, so from_chars cannot
  // overflow and its result needs no check.
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  // from_chars accepts no plus sign, so the sign is taken off here: "+7" gives 7 and "-7" gives
  // -7, while "-" and "--7" fail the digit test.
  if (digits.front() == '+' || digits.front() == '-') {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return negative ? -value : value;
}

// The answers here are all built through this function, so none can lack the two protective
// headers; `own` follows them.
PictureAnswer with_common_headers(unsigned status, std::vector<std::pair<std::string, std::string>> own,
                                  std::string body = {}) {
  PictureAnswer answer{
      status,
      {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox; default-src 'none'"}},
      std::move(body)};
  for (auto& header : own) {
    answer.headers.push_back(std::move(header));
  }
  return answer;
}

PictureAnswer empty_answer(unsigned status) { return with_common_headers(status, {}); }

// The page may keep the picture for 365 days without asking again, so this is used for real
// picture bytes alone.
PictureAnswer picture_answer(PictureFormat format, std::string body) {
  return with_common_headers(200,
                             {{"Content-Type", std::string(picture_content_type(format))},
                              {"Cache-Control", "private, max-age=31536000, immutable"}},
                             std::move(body));
}

// A 1 × 1 fully transparent PNG: the page takes a picture of that size as no picture at all,
// while the image element loads without an error.
const std::string& transparent_png() {
  // Encoded once, on first use; the language makes that initialisation safe between threads.
  static const std::string png = [] {
    const auto bytes = encode_png(Raster{1, 1, 4, {0, 0, 0, 0}});
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }();
  return png;
}

// X-Tvimg tells this answer from a real picture, and no-store makes a later request ask again.
PictureAnswer refused_answer() {
  return with_common_headers(
      200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}, {"X-Tvimg", "refused"}}, transparent_png());
}

// The file can vanish between being found and being read; that is a 404.
PictureAnswer served_file(const PictureFound& found) {
  auto body = read_picture_file(found.path);
  return body ? picture_answer(found.format, std::move(*body)) : empty_answer(404);
}

} // namespace

std::optional<PictureRequest> parse_picture_request(std::string_view path) {
  // The query is cut before decoding, so an escaped "?" stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  // A "%" that starts no escape stays as it is, and no part of a valid path holds one.
  std::string decoded;
  // Decoding comes before splitting because the separators arrive escaped: "/b%2F42%2Fimage"
  // becomes "b/42/image", which is BookmarkImage 42.
  url::percent_decode_append(decoded, path);
  if (!db::is_valid_utf8(decoded)) {
    return std::nullopt;
  }
  // The parts are views into `decoded`, so the feed key is copied into its request below.
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  // Empty parts count: a trailing slash makes a fourth part and the path is rejected.
  if (parts.size() != 3 || parts[0].size() != 1) {
    return std::nullopt;
  }
  if (parts[0] == "b") {
    const auto id = parse_id(parts[1]);
    if (!id) {
      return std::nullopt;
    }
    if (parts[2] == "image") {
      return BookmarkImage{*id};
    }
    if (parts[2] == "icon") {
      return BookmarkIcon{*id};
    }
    return std::nullopt;
  }
  if (parts[0] == "p" && parts[2] == "thumb") {
    const auto id = parse_id(parts[1]);
    return id ? std::optional<PictureRequest>(PostThumb{*id}) : std::nullopt;
  }
  if (parts[0] == "f" && parts[2] == "icon" && is_plain_key(parts[1])) {
    return FeedIcon{std::string(parts[1])};
  }
  return std::nullopt;
}

// `runtime` and `builds` are held by reference in the steps below and must outlive them; the cache
// is kept alive by its shared pointer.
void answer_picture_request(io::Runtime& runtime, PictureBuilds& builds, std::shared_ptr<PictureCache> cache,
                            std::string path, std::move_only_function<void(PictureAnswer)> done) {
  if (!cache) {
    return done(empty_answer(404));
  }
  const auto request = parse_picture_request(path);
  if (!request) {
    return done(empty_answer(400));
  }
  runtime.run_blocking(
      [&runtime, &builds, cache = std::move(cache), request = *request, done = std::move(done)]() mutable {
        const auto address = cache->source_url(request);
        if (!address) {
          return done(empty_answer(404));
        }
        const PictureKind kind = picture_request_kind(request);
        // A cached picture is found and read in this one step.
        CachedPictureBytes cached =
            read_cached_picture(cache->folder(), picture_key(*address), kind, runtime.clock().utc_now());
        if (auto* found = std::get_if<PictureBytes>(&cached)) {
          return done(picture_answer(found->format, std::move(found->bytes)));
        }
        if (const auto* miss = std::get_if<PictureMissed>(&cached)) {
          // A recorded miss is answered as it stands, without starting a new download.
          return done(miss->reason == MissReason::Refused ? refused_answer() : empty_answer(404));
        }
        fetch_picture(runtime, builds, build_wait, cache, *address, kind,
                      [&runtime, done = std::move(done)](PictureOutcome outcome) mutable {
                        if (const auto* found = std::get_if<PictureFound>(&outcome)) {
                          // `found` is copied because `outcome` is gone once this callback
                          // returns, before the file is read.
                          return runtime.run_blocking(
                              [found = *found, done = std::move(done)]() mutable { done(served_file(found)); });
                        }
                        done(std::holds_alternative<PictureRefused>(outcome) ? refused_answer() : empty_answer(404));
                      });
      });
}

} // namespace tessalytack::pictures
