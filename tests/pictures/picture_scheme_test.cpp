/*
 * Checks how picture paths are parsed and what each request is answered with. The path table goes
 * straight through parse_picture_request, while the fixture sets up a new library of four
 * bookmarks, a cache folder beside it and a local HTTP server, and sends paths through
 * answer_picture_request. Cache entries are stored before the first request, so bookmark 1 is
 * answered from the folder and bookmark 4 from a recorded miss. Bookmark 3 is the one whose
 * picture has to be downloaded, from the local server.
 */
#include "pictures/picture_scheme.hpp"

#include "db/rows.hpp"
#include "pictures/picture_samples.hpp"
#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_pictures.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace tessalytack::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Flattens a parse result to a kind word with its id or key, so the table states each expectation
// as one string and a failure prints readable text. A rejected path becomes "none".
std::string request_text(const std::optional<PictureRequest>& request) {
  if (!request)
    return "none";
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, BookmarkImage>)
          return "image " + std::to_string(r.id);
        else if constexpr (std::is_same_v<R, BookmarkIcon>)
          return "icon " + std::to_string(r.id);
        else if constexpr (std::is_same_v<R, PostThumb>)
          return "post " + std::to_string(r.id);
        else
          return "feed " + r.key;
      },
      *request);
}

TEST(PictureScheme, Paths) {
  // 64 characters is the longest feed key the table accepts; the same key with one more k must
  // give none.
  const std::string key64(64, 'k');
  // Ids are bounded by digit count, not by overflow: 18 digits pass, while 1234567890123456789 is
  // refused although it would fit a signed 64-bit integer. A sign is allowed, but not a sign
  // alone.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/b%2F42%2Fimage", "image 42"},
      {"/b%2F42%2Fimage?v=0123abcd", "image 42"},
      {"b/42/image", "image 42"},
      {"/b%2F-5%2Ficon", "icon -5"},
      {"/b%2F%2B7%2Ficon", "icon 7"},
      {"/b%2F0%2Fimage", "image 0"},
      {"/p%2F9%2Fthumb", "post 9"},
      {"/f%2Ffeed_1-a%2Ficon", "feed feed_1-a"},
      {"/f%2F" + key64 + "%2Ficon", "feed " + key64},
      {"/f%2F" + key64 + "k%2Ficon", "none"},
      {"/b%2F42%2Fimage%2F", "none"},
      {"/B%2F42%2Fimage", "none"},
      {"/b%2F42%2FImage", "none"},
      {"/b%2Fx%2Fimage", "none"},
      {"/b%2F1234567890123456789%2Fimage", "none"},
      {"/b%2F123456789012345678%2Fimage", "image 123456789012345678"},
      {"/b%2F-%2Fimage", "none"},
      {"/f%2Fa.b%2Ficon", "none"},
      {"/p%2F9%2Ficon", "none"},
      {"/f%2F%FF%2Ficon", "none"},
      {"/b%2F4%zz%2Fimage", "none"},
      {"/bb%2F4%2Fimage", "none"},
      {"/", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_text(parse_picture_request(c.path)), c.expected) << c.path;
  }
}

// Gives the value of the first header of exactly this name, case included, or "(none)", so a
// missing header fails the comparison with readable text.
std::string header(const PictureAnswer& answer, std::string_view name) {
  for (const auto& [n, v] : answer.headers)
    if (n == name)
      return v;
  return "(none)";
}

class PictureSchemeAnswers : public ::testing::Test {
protected:
  void SetUp() override {
    db::Connection library = testing::open_fresh_library(dir / "library.db");
    const auto add = [&](std::int64_t id, std::optional<std::string> image, std::optional<std::string> icon) {
      MUST(db::execute(library,
                       "INSERT INTO bookmarks (id, uid, url, title, domain, image_url, favicon_url, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, 'T', 'd', ?4, ?5, '2026-01-01T00:00:00.000Z', "
                       "'2026-01-01T00:00:00.000Z')",
                       id, "u" + std::to_string(id), "https://example.com/" + std::to_string(id), image, icon));
    };
    add(1, "https://example.com/stored.jpg", "https://example.com/icon.svg");
    add(2, "ftp://example.com/refused.png", std::nullopt);
    add(3, server.url("/fresh.png"), std::nullopt);
    add(4, "https://example.com/missing.png", std::nullopt);
  }

  // Turns the callback into a blocking call. The callback holds the promise by reference, so it
  // must run before this function returns; get() makes sure of that by blocking even after the 20
  // s expectation has failed.
  PictureAnswer answer(const std::string& path, std::shared_ptr<PictureCache> with) {
    std::promise<PictureAnswer> promise;
    auto future = promise.get_future();
    answer_picture_request(testing::test_runtime(), *testing::test_picture_builds(), std::move(with), path,
                           [&promise](PictureAnswer a) { promise.set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }
  PictureAnswer answer(const std::string& path) { return answer(path, cache); }

  static bool loopback(const net::IpAddress& address) { return address == net::IpAddress::v4(127, 0, 0, 1); }

  testing::TempDir dir;
  testing::HttpServer server;
  // Declared after `dir` because its initializer uses it. Members are built before SetUp runs, so
  // the cache is given the library's path before SetUp opens the library there.
  std::shared_ptr<PictureCache> cache = [this] {
    net::FetchLimits limits = net::picture_fetch_limits;
    limits.address_filter = loopback;
    return std::make_shared<PictureCache>(dir / "thumbs", dir / "library.db", std::nullopt, limits);
  }();
};

TEST_F(PictureSchemeAnswers, EachCase) {
  // Files the body under the key of its address, which is how a bookmark with the same address
  // finds it. A failed ASSERT leaves only this lambda, not the test.
  const auto store = [&](const std::string& address, PictureKind kind, PictureFormat format, std::string_view body) {
    ASSERT_TRUE(std::holds_alternative<PictureFound>(store_fetch_result(
        cache->folder(), picture_key(address), kind, FetchedPicture{{body.begin(), body.end()}, format})));
  };
  // The body need not be a real JPEG: stored bytes are handed over as they are.
  store("https://example.com/stored.jpg", PictureKind::Preview, PictureFormat::Jpeg, "jpeg bytes");
  const std::string svg = "<svg onload=\"alert(1)\"><image href=\"https://example.com/x.png\"/></svg>";
  store("https://example.com/icon.svg", PictureKind::Icon, PictureFormat::Svg, svg);
  (void)store_fetch_result(cache->folder(), picture_key("https://example.com/missing.png"), PictureKind::Preview,
                           PictureMissed{MissReason::Plain});
  const auto png = testing::png_of(testing::solid(20, 10, 3, 1, 2, 3));
  server.route("GET", "/fresh.png", testing::HttpResponse{.body = std::string(png.begin(), png.end())});

  const auto photo = answer("/b%2F1%2Fimage?v=1234abcd");
  EXPECT_EQ(photo.status, 200u);
  EXPECT_EQ(photo.body, "jpeg bytes");
  // The next two checks index the list, so a shorter one has to stop the test here. They also fix
  // the order: these two headers come first, the others are looked up by name.
  ASSERT_GE(photo.headers.size(), 2u);
  EXPECT_EQ(photo.headers[0], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  EXPECT_EQ(photo.headers[1],
            (std::pair<std::string, std::string>{"Content-Security-Policy", "sandbox; default-src 'none'"}));
  EXPECT_EQ(header(photo, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header(photo, "Cache-Control"), "private, max-age=31536000, immutable");

  const auto icon = answer("/b%2F1%2Ficon");
  EXPECT_EQ(icon.status, 200u);
  EXPECT_EQ(icon.body, svg);
  EXPECT_EQ(header(icon, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(icon, "Content-Security-Policy"), "sandbox; default-src 'none'");

  // A refusal is not an error status: it is a 200 with a transparent 1 × 1 picture, told from a
  // real one by X-Tvimg and kept out of caches by no-store.
  const auto refused = answer("/b%2F2%2Fimage");
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(header(refused, "X-Tvimg"), "refused");
  EXPECT_EQ(header(refused, "Cache-Control"), "no-store");
  const auto pixel = decode_picture(testing::Bytes(refused.body.begin(), refused.body.end()));
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->raster.width, 1u);
  EXPECT_EQ(pixel->raster.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  const auto built = answer("/b%2F3%2Fimage");
  EXPECT_EQ(built.status, 200u) << "built on demand";
  // The server sent an opaque PNG, so a JPEG answer shows that the download went through the
  // thumbnail maker.
  EXPECT_EQ(header(built, "Content-Type"), "image/jpeg");

  const struct {
    std::string path;
    unsigned status;
  } empty[] = {
      {"/b%2F4%2Fimage", 404},                           // a fresh miss
      {"/b%2F4%2Ficon", 404},                            // no address
      {"/b%2F99%2Fimage", 404}, {"/p%2F1%2Fthumb", 404}, // no feed cache
      {"/b%2Fx%2Fimage", 400},
  };
  for (const auto& c : empty) {
    const auto a = answer(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_TRUE(a.body.empty()) << c.path;
  }
  EXPECT_EQ(answer("/b%2F1%2Fimage", nullptr).status, 404u) << "no cache yet";
}

} // namespace
} // namespace tessalytack::pictures
