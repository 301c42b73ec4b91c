// Saving an article with its images from a loopback server, and reading the copy back.
#include "offline/offline_copy.hpp"

#include "offline/offline_fixture.hpp"

#include "records/json_form.hpp"

#include "support/file_modes.hpp"
#include "support/http_server.hpp"
#include "support/test_runtime.hpp"

#include <fmt/format.h>
#include <future>
#include <gmock/gmock.h>

namespace tessalytack::offline {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using library::Seed;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;

// The length of 8 is explicit so that the signature is taken as raw bytes. With the 8 bytes of
// "png body" the sample is 16 bytes long, which the base64 texts further down depend on: changing
// this body means changing them too.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kJpeg = "\xff\xd8\xff\xe0 jpeg body";
const std::string kGif = "GIF89a gif body";
// The `s` suffix keeps the three zero bytes of the size field. Built from a plain literal, the
// string would stop after "RIFF\x10".
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;
// Builds a file type box: a four-byte big-endian size of which just the last byte is chosen,
// "ftyp", the major brand, four bytes of minor version and then the compatible brands. The size is
// the caller's claim and is not computed, so a test can state one that disagrees with the content.
// For major "avif" and no compatible brands the honest size is 4 + 4 + 4 + 4 = 16.
std::string avif(std::string_view major, std::uint8_t box_size, std::string_view compatible) {
  return std::string("\0\0\0", 3) + char(box_size) + "ftyp" + std::string(major) + "0000" + std::string(compatible);
}

bool first_loopback_only(const net::IpAddress& address) { return address == net::IpAddress::v4(127, 0, 0, 1); }

// Starts from the limits the reader itself uses and replaces the address filter alone, so the size
// cap checked below is the real one.
net::FetchLimits loopback_fetch() {
  net::FetchLimits limits = net::reader_offline_limits;
  limits.address_filter = first_loopback_only;
  return limits;
}

// Sets the type and the body and leaves the other fields at their defaults. Answers that need a
// status, a delay or chunks are written out in the tests.
HttpResponse image(std::string type, std::string body) {
  return HttpResponse{.headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

TEST(OfflineImages, TypesAndSignaturesMustAgree) {
  struct Essence {
    std::string_view type;
    std::optional<OfflineImageKind> kind;
  };
  // Surrounding spaces, letter case and parameters after the semicolon do not count, and two other
  // spellings of the JPEG type are accepted. "image/png2" shows that the whole type has to match,
  // not just its beginning.
  for (const Essence& c : std::initializer_list<Essence>{{"image/png", OfflineImageKind::Png},
                                                         {"  IMAGE/JPEG ; q=1", OfflineImageKind::Jpeg},
                                                         {"image/jpg", OfflineImageKind::Jpeg},
                                                         {"image/pjpeg", OfflineImageKind::Jpeg},
                                                         {"image/webp", OfflineImageKind::Webp},
                                                         {"image/avif", OfflineImageKind::Avif},
                                                         {"image/svg+xml", std::nullopt},
                                                         {"image/png2", std::nullopt},
                                                         {"", std::nullopt}})
    EXPECT_EQ(content_type_essence(c.type), c.kind) << c.type;

  // Holds a `std::string` and not a view of a literal, because several samples contain zero bytes.
  struct Sniff {
    std::string bytes;
    std::optional<OfflineImageKind> kind;
  };
  // The short samples stop just before the format is certain: two bytes of a JPEG start, and a
  // RIFF header that ends one letter before "WEBP". In the first "mif1" sample the brands fill
  // bytes 16 to 23 of a 24-byte box, so the second one, "avis", counts. With a declared size of 20
  // the box ends after "miaf", and the "avif" behind it does not.
  const Sniff sniffs[] = {
      {kPng, OfflineImageKind::Png},
      {kJpeg, OfflineImageKind::Jpeg},
      {"\xff\xd8", std::nullopt},
      {kGif, OfflineImageKind::Gif},
      {kWebp, OfflineImageKind::Webp},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {avif("avif", 16, ""), OfflineImageKind::Avif},
      {avif("mif1", 24, "miafavis"), OfflineImageKind::Avif},
      // The brand lies past the box's declared size.
      {avif("mif1", 20, "miafavif"), std::nullopt},
      // The minor version is no brand.
      {std::string("\0\0\0\x18", 4) + "ftypmif1avif" + "miaf", std::nullopt},
      // A box size that reads like an icon header is still an AVIF file.
      {std::string("\0\0\1\0", 4) + "ftypavif0000", OfflineImageKind::Avif},
      {"BM bitmap", std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
  };
  for (const Sniff& s : sniffs)
    EXPECT_EQ(sniff_image_format(s.bytes), s.kind) << s.bytes;
}

// Turns the callback interface into a blocking call. The callback refers to the local promise, and
// waiting on the future keeps that promise alive until the answer has arrived. Without a `gate`
// the fetch gets a limit of its own with four places, so it never queues behind another test's
// fetch; passing one lets a test make fetches compete. `address` must parse as a URL, since the
// result is dereferenced unchecked.
OfflineImageAnswer fetch(const std::string& address, const net::FetchLimits& limits = loopback_fetch(),
                         std::chrono::milliseconds within = 10s, io::Limit* gate = nullptr) {
  io::Limit own(4);
  std::promise<OfflineImageAnswer> answered;
  fetch_image_bytes(tessalytack::testing::test_runtime(), *url::Url::parse(address), limits, gate ? *gate : own,
                    std::chrono::steady_clock::now() + within,
                    [&](OfflineImageAnswer answer) { answered.set_value(std::move(answer)); });
  return answered.get_future().get();
}

TEST(OfflineImages, FetchesOnlyWholeImagesOfTheDeclaredKind) {
  HttpServer server;
  HttpServer private_server({.address = "127.0.0.2"});
  private_server.route("GET", "/", image("image/png", kPng));
  const std::size_t cap = net::reader_offline_limits.max_body_bytes;
  // Fills the PNG sample up to exactly the cap. One more byte is then the smallest body that is
  // too large, which pins the limit from both sides.
  const std::string exact = kPng + std::string(cap - kPng.size(), 'x');
  server.route("GET", "/png", image("image/png", kPng));
  server.route("GET", "/mismatch", image("image/jpeg", kPng));
  server.route("GET", "/svg", image("image/svg+xml", "<svg/>"));
  server.route("GET", "/untyped", HttpResponse{.body = kPng});
  // Type and body are those of a good PNG, so the status is the one thing that can cause the
  // refusal.
  server.route("GET", "/missing",
               HttpResponse{.status = 404, .headers = {{"Content-Type", "image/png"}}, .body = kPng});
  server.route("GET", "/exact", image("image/png", exact));
  server.route("GET", "/over", image("image/png", exact + "x"));
  // The total is again one byte over the cap, but the first chunk fills the cap exactly and the
  // extra byte comes in a chunk of its own.
  server.route("GET", "/over-unannounced",
               HttpResponse{.headers = {{"Content-Type", "image/png"}}, .chunks = {exact, "x"}});
  // The first address passes the filter and the redirect leads to one that does not, so the filter
  // has to be applied to the target of a redirect as well.
  server.route("GET", "/to-private", HttpResponse{.status = 302, .headers = {{"Location", private_server.url("/")}}});

  struct Case {
    std::string path;
    std::optional<OfflineImageKind> kind;
  };
  for (const Case& c : std::initializer_list<Case>{{"/png", OfflineImageKind::Png},
                                                   {"/mismatch", std::nullopt},
                                                   {"/svg", std::nullopt},
                                                   {"/untyped", std::nullopt},
                                                   {"/missing", std::nullopt},
                                                   {"/exact", OfflineImageKind::Png},
                                                   {"/over", std::nullopt},
                                                   {"/over-unannounced", std::nullopt},
                                                   {"/to-private", std::nullopt}}) {
    const OfflineImageAnswer answer = fetch(server.url(c.path));
    EXPECT_EQ(answer.image ? std::optional(answer.image->kind) : std::nullopt, c.kind) << c.path;
    // A refused image is a final answer and is kept apart from one that ran out of time; both
    // leave `image` empty.
    EXPECT_FALSE(answer.timed_out) << c.path;
  }
  // Accepting the largest body must not mean cutting it short: the byte count shows that it
  // arrived whole.
  EXPECT_EQ(fetch(server.url("/exact")).image->bytes.size(), cap);
  // A missing image alone would not prove the refusal came in time. The empty request list shows
  // that nothing was sent to 127.0.0.2.
  EXPECT_TRUE(private_server.requests().empty());
}

// With one place in the gate, the fetch of "/slow" occupies it while "/queued" waits. The slow
// answer takes 600 ms and both deadlines are 300 ms after their start, so both fetches end by
// timing out. They differ in that the queued one must not have reached the server.
TEST(OfflineImages, AFetchStillWaitingForItsTurnAtTheDeadlineSendsNothing) {
  HttpServer server;
  server.route("GET", "/slow", HttpResponse{.headers = {{"Content-Type", "image/png"}}, .body = kPng, .delay = 600ms});
  server.route("GET", "/queued", image("image/png", kPng));
  io::Limit gate(1);
  std::promise<OfflineImageAnswer> first;
  fetch_image_bytes(tessalytack::testing::test_runtime(), *url::Url::parse(server.url("/slow")), loopback_fetch(), gate,
                    std::chrono::steady_clock::now() + 300ms,
                    [&](OfflineImageAnswer answer) { first.set_value(std::move(answer)); });
  const OfflineImageAnswer queued = fetch(server.url("/queued"), loopback_fetch(), 300ms, &gate);
  EXPECT_TRUE(queued.timed_out);
  // Waiting here also keeps `first` alive until the callback that refers to it has run.
  EXPECT_TRUE(first.get_future().get().timed_out);
  for (const auto& request : server.requests())
    EXPECT_NE(request.path(), "/queued");
}

class OfflineSaveTest : public OfflineTest {
protected:
  // Replaces the fetch limits and leaves the image count, the byte budget and the time at their
  // defaults. Tests that need tighter values change them on the returned copy.
  OfflineSaveLimits limits() const { return {.fetch = loopback_fetch()}; }

  // Stages under the fixed id 7, for which no bookmark has to exist: staging takes no database
  // connection, and the id matters to the database at the install. The result is moved out, so the
  // caller holds the staged folder, which is removed when an uninstalled copy is dropped.
  StagedCopy stage(const records::OfflineArticle& saved, const OfflineSaveLimits& with) {
    auto staged = stage_offline_copy(tessalytack::testing::test_runtime(), root(), 7, saved, with);
    EXPECT_TRUE(staged);
    return std::move(*staged);
  }
  // Counts exact matches of the path, so a test can tell one download of a picture from several.
  std::size_t requests_for(const HttpServer& server, std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
      count += request.path() == path ? 1 : 0;
    return count;
  }
};

TEST_F(OfflineSaveTest, SavesEachImageOnceAndPointsTheArticleAtIt) {
  HttpServer server;
  server.route("GET", "/a.png", image("image/png", kPng));
  server.route("GET", "/b", image("image/jpeg", kJpeg));
  server.route("GET", "/svg", image("image/svg+xml", "<svg/>"));
  // The same picture is named in three ways: by a path from the root, by a relative path and by a
  // full address. The other elements cover what is not saved: responsive variants, an unsupported
  // type, a data address, a file address and a video source.
  const std::string html = fmt::format(
      R"(<p class="x">Hi &amp; bye</p><img src="/a.png"><picture><source srcset="/big.png"><img src="a.png" srcset="/a.png 2x" sizes="50vw"></picture>)"
      R"(<img src="{0}"><img src="{1}"><img src="/svg"><img src="data:image/png;base64,AA=="><img src="file:///etc/x"><video><source src="/v.mp4"></video>)",
      server.url("/a.png"), server.url("/b"));
  records::OfflineArticle saved = article(server.url("/post/"), -2);
  // The relative "a.png" is resolved against this address. Under "/post/" it would become
  // "/post/a.png", a different picture, and the count of one request for "/a.png" would no longer
  // test the sharing.
  saved.url = server.url("/");
  saved.html = html;

  StagedCopy staged = stage(saved, limits());
  const fs::path folder = *staged.folder();
  EXPECT_EQ(requests_for(server, "/a.png"), 1u);
  // Numbers go to distinct saved pictures in page order, and the extension follows the kind of
  // image: "/b" has none in its address and becomes "02.jpg". The refused SVG leaves no file.
  EXPECT_EQ(entries(folder / "images"), (std::set<std::string>{"01.png", "02.jpg"}));
  EXPECT_EQ(tessalytack::testing::read_file(folder / "images" / "01.png"), kPng);
  const std::string stored = tessalytack::testing::read_file(folder / "article.html");
  // References to saved pictures become names in the offline scheme, and `srcset`, `sizes` and
  // `source` elements go, so no variant is left pointing at the web. The picture that could not be
  // saved keeps a reference, made absolute because the copy is no longer read at the page's own
  // address.
  EXPECT_EQ(stored,
            fmt::format(R"(<p class="x">Hi &amp; bye</p><img src="tessaly-offline:01.png"><picture>)"
                        R"(<img src="tessaly-offline:01.png"></picture><img src="tessaly-offline:01.png">)"
                        R"(<img src="tessaly-offline:02.jpg"><img src="{0}"><img src="data:image/png;base64,AA==">)"
                        R"(<img src="file:///etc/x"><video></video>)",
                        server.url("/svg")));
  const std::string record = tessalytack::testing::read_file(folder / "article.json");
  // The page text is stored once, in article.html, and the record leaves it out.
  EXPECT_THAT(record, ::testing::Not(::testing::HasSubstr("\"html\"")));
  EXPECT_THAT(record, ::testing::HasSubstr("\"words\": -2"));
  EXPECT_EQ(staged.images, 2);
  // The size covers all four files, the record included, and not just the pictures.
  EXPECT_EQ(staged.bytes, static_cast<std::int64_t>(stored.size() + record.size() + kPng.size() + kJpeg.size()));

  // Installed and read back, the images come inline.
  const std::int64_t id = add(Seed(saved.url));
  // Staged a second time under the id of a real bookmark, because the install needs one and the
  // first copy was made for id 7.
  StagedCopy mine = stage_offline_copy(tessalytack::testing::test_runtime(), root(), id, saved, limits()).value();
  ASSERT_TRUE(install_offline_copy(connection_, root(), id, saved, mine));
  const auto loaded = load_offline_copy(connection_, root(), id).value();
  ASSERT_TRUE(loaded);
  const auto shown = offline_article_for_display(*loaded);
  ASSERT_TRUE(shown);
  // The database row stores a negative word count as 0, while the record keeps the -2 it was
  // given. Both travel in the displayed result, so they can differ.
  EXPECT_EQ(shown->copy.words, 0);
  EXPECT_EQ(shown->article.words, -2);
  EXPECT_EQ(shown->article.url, saved.url);
  // Base64 of the 16-byte sample: 15 bytes give 20 characters, and the last byte gives two more
  // with "==" as padding.
  const std::string png_data = "data:image/png;base64,iVBORw0KGgpwbmcgYm9keQ==";
  EXPECT_THAT(shown->article.html, ::testing::StartsWith(R"(<p class="x">Hi &amp; bye</p><img src=")" + png_data));
  EXPECT_THAT(shown->article.html, ::testing::HasSubstr(R"(<img src="data:image/jpeg;base64,)"));
}

// What the person saves to read later tells what they read: under the usual umask its folders
// and files are theirs alone, staged and installed.
TEST_F(OfflineSaveTest, ASavedCopyIsTheOwnersAlone) {
  // Under this mask, folders and files created with the usual modes would come out as 0755 and
  // 0644. The stricter modes expected below must therefore be asked for by the code, and the mask
  // has to be set before anything is staged.
  const tessalytack::testing::ScopedUmask umask(022);
  HttpServer server;
  server.route("GET", "/a.png", image("image/png", kPng));
  records::OfflineArticle saved = article(server.url("/"), 5);
  saved.html = R"(<p>Hi</p><img src="/a.png">)";
  const std::int64_t id = add(Seed(saved.url));
  StagedCopy staged = stage_offline_copy(tessalytack::testing::test_runtime(), root(), id, saved, limits()).value();
  ASSERT_EQ(staged.images, 1);
  ASSERT_TRUE(install_offline_copy(connection_, root(), id, saved, staged));
  const struct {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {root(), 0700},
      {folder(id), 0700},
      {folder(id) / "images", 0700},
      {folder(id) / "article.html", 0600},
      {folder(id) / "article.json", 0600},
      {folder(id) / "images" / "01.png", 0600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tessalytack::testing::mode_bits(c.path), c.mode) << c.path;
}

TEST_F(OfflineSaveTest, KeepsWithinTheImageCountBudgetAndDeadline) {
  HttpServer server;
  server.route("GET", "/img/*", image("image/gif", kGif));
  server.route("GET", "/big/*", image("image/gif", kGif + std::string(100, 'g')));
  server.route("GET", "/slow", HttpResponse{.headers = {{"Content-Type", "image/gif"}}, .body = kGif, .delay = 3s});

  std::string many;
  // A hundred different addresses, so that sharing one download between equal pictures cannot
  // lower the count.
  for (int i = 0; i < 100; ++i)
    many += fmt::format(R"(<img src="/img/{}">)", i);
  records::OfflineArticle hundred = article(server.url("/"));
  hundred.html = many;
  StagedCopy first = stage(hundred, limits());
  EXPECT_EQ(first.images, 80);
  // Pictures beyond the count are not even requested. The figure has to be read here, since the
  // later parts of this test use the same server.
  EXPECT_EQ(server.requests().size(), 80u);
  // File numbers start at 1 and addresses at 0: "80.gif" holds "/img/79", and "/img/80" is the
  // first one left out.
  EXPECT_TRUE(fs::exists(*first.folder() / "images" / "80.gif"));
  EXPECT_THAT(tessalytack::testing::read_file(*first.folder() / "article.html"),
              ::testing::HasSubstr(fmt::format(R"(<img src="{}">)", server.url("/img/80"))));

  // Three images of 115 bytes in a budget of 250: one is left out, and its number with it.
  records::OfflineArticle big = article(server.url("/"));
  big.html = R"(<img src="/big/1"><img src="/big/2"><img src="/big/3">)";
  OfflineSaveLimits budget = limits();
  // Each picture is 15 + 100 = 115 bytes. Two make 230 and fit into 250; a third would make 345.
  budget.image_budget = 250;
  StagedCopy second = stage(big, budget);
  EXPECT_EQ(second.images, 2);
  // Checks how many files there are and not which ones, so the test does not depend on which of
  // the three is dropped.
  EXPECT_EQ(entries(*second.folder() / "images").size(), 2u);

  // The slow image is abandoned at the deadline; the copy is saved without it.
  records::OfflineArticle slow = article(server.url("/"));
  slow.html = R"(<img src="/img/fast"><img src="/slow">)";
  OfflineSaveLimits hurried = limits();
  hurried.image_time = 400ms;
  const auto started = std::chrono::steady_clock::now();
  StagedCopy third = stage(slow, hurried);
  // The bound is well above the 400 ms allowed and below the 3 s the server waits, so it separates
  // giving up at the deadline from waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(entries(*third.folder() / "images"), std::set<std::string>{"01.gif"});
  EXPECT_THAT(tessalytack::testing::read_file(*third.folder() / "article.html"),
              ::testing::HasSubstr(fmt::format(R"(<img src="{}">)", server.url("/slow"))));
}

TEST_F(OfflineSaveTest, ReadingBackInlinesOnlyValidReferences) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  fs::create_directories(folder(id) / "images");
  // Row and files are written directly, without staging or installing, so that the folder can hold
  // whatever names and records the test wants to try.
  sql(fmt::format(
          "INSERT INTO offline_copies VALUES ({}, '2026-01-01T00:00:00.000Z', 'https://example.com/a', 1, 1, 3)", id)
          .c_str());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    tessalytack::testing::write_file(folder(id) / name, bytes);
  };
  // PNG bytes under a .jpg name: the data address below says image/jpeg, which shows that reading
  // back takes the type from the name and not from the content.
  write("images/01.jpg", kPng);
  // The next names each break one rule: four digits, an extension in capitals, and a name that is
  // not valid UTF-8. The last is not referred to by the page, but it must not upset the reading of
  // the folder.
  write("images/1000.png", kPng);
  write("images/02.PNG", kPng);
  write("images/\xff\xfe.png", kPng);
  // The name follows the grammar but belongs to a folder, so there are no bytes to show for it.
  fs::create_directories(folder(id) / "images" / "03.png");
  write("article.html", R"(<img src="tessaly-offline:01.jpg"><img alt="again" src="tessaly-offline:01.jpg">)"
                        R"(<img src="tessaly-offline:1000.png"><img src="tessaly-offline:02.PNG">)"
                        R"(<img src="tessaly-offline:03.png"><img src="https://example.com/kept.png">)");
  // The record carries an old `html` value, which must not win over the text in article.html.
  write("article.json", R"({"url":"https://example.com/a","title":"T","author":null,"html":"<p>old</p>","words":3})");

  const auto loaded = load_offline_copy(connection_, root(), id).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->images.size(), 1u) << "only 01.jpg is a reference to a readable file";
  const auto shown = offline_article_for_display(*loaded).value();
  const std::string inline_png = "data:image/jpeg;base64,iVBORw0KGgpwbmcgYm9keQ==";
  // A reference that cannot be filled loses its `src` while the element and its other attributes
  // stay, so no offline name reaches the reader. The web address is left alone.
  EXPECT_EQ(shown.article.html, fmt::format(R"(<img src="{0}"><img alt="again" src="{0}"><img><img><img>)"
                                            R"(<img src="https://example.com/kept.png">)",
                                            inline_png));
  EXPECT_EQ(shown.article.author, std::nullopt);
  EXPECT_EQ(shown.article.title, "T");

  // Cut off in the middle, the record is no valid JSON. Loading still succeeds, and the failure
  // shows when the article is prepared for display.
  write("article.json", R"({"url":"https://example.com/a",)");
  EXPECT_EQ(offline_article_for_display(load_offline_copy(connection_, root(), id).value().value()), std::nullopt);
  write("article.json", R"({"url":"https://example.com/a","title":"T"})");
  EXPECT_EQ(offline_article_for_display(load_offline_copy(connection_, root(), id).value().value()), std::nullopt)
      << "words is required";
  // A missing record is noticed earlier than a damaged one: here loading itself finds no copy. An
  // id without row or folder gives the same empty result, not an error.
  fs::remove(folder(id) / "article.json");
  EXPECT_EQ(load_offline_copy(connection_, root(), id).value(), std::nullopt);
  EXPECT_EQ(load_offline_copy(connection_, root(), id + 1).value(), std::nullopt);
}

// Two routes lead to the same JSON: building the article and serializing it, or writing the answer
// straight from the loaded copy. The test compares them byte for byte, so key order, escaping and
// inlined pictures must match; a change to one route has to be made in the other.
TEST_F(OfflineSaveTest, TheWrittenAnswerIsWhatTheRecordWriterWrites) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  fs::create_directories(folder(id) / "images");
  // The address in the row contains quotes and differs from the one in the record, so it needs
  // escaping too and the two cannot be confused.
  sql(fmt::format("INSERT INTO offline_copies VALUES ({}, '2026-01-01T00:00:00.000Z', 'https://example.com/\"q\"', "
                  "9, 2, 3)",
                  id)
          .c_str());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    tessalytack::testing::write_file(folder(id) / name, bytes);
  };
  std::string picture(3000, '\0');
  // Since 7 is odd, the values run through all 256 bytes before they repeat: 0, 7, 14 and so on up
  // to 252, then 3. The encoder thus meets every byte value.
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = static_cast<char>(i * 7);
  write("images/01.png", picture);
  write("images/02.gif", kGif);
  // Quotes, backslashes, controls, characters beyond ASCII and a raw-text element, around two
  // references to one picture, another picture, and a reference to nothing.
  write("article.html", "<p title='say \"hi\"'>a\\b\tc\x01\x1f\x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 &lt;&amp;</p>"
                        "<img src=\"tessaly-offline:01.png\"><script>if (a < b) \"</p>\"</script>"
                        "<img alt=x src=tessaly-offline:02.gif><img src='tessaly-offline:01.png'>"
                        "<img src=\"tessaly-offline:09.png\"><!-- \"note\" -->\n");
  // Escapes in the record are decoded on reading and have to be written again in the writer's own
  // form. The row says 3 words and the record -3, so taking the count from the wrong place would
  // show.
  write("article.json", R"({"url":"https://example.com/a","title":"T \"x\" \\ \u0002 \u00e9","author":null,)"
                        R"("site":"S","words":-3,"html":"<p>old</p>"})");
  const auto loaded = load_offline_copy(connection_, root(), id).value();
  ASSERT_TRUE(loaded);
  const auto shown = offline_article_for_display(*loaded);
  ASSERT_TRUE(shown);
  // Compact output with characters beyond ASCII left as they are and invalid UTF-8 replaced
  // instead of raising an error. The direct writer has to follow the same settings.
  const std::string expected = records::to_json(*shown).dump(-1, ' ', false, records::Json::error_handler_t::replace);
  EXPECT_EQ(offline_copy_answer(*loaded), expected);
  // Guards the comparison above: two answers that both lacked the pictures would also be equal.
  EXPECT_THAT(expected, ::testing::HasSubstr("data:image/png;base64,"));

  // A damaged record is no answer either way.
  write("article.json", R"({"url":"https://example.com/a","title":"T"})");
  const auto damaged = load_offline_copy(connection_, root(), id).value();
  EXPECT_EQ(offline_article_for_display(*damaged), std::nullopt);
  EXPECT_EQ(offline_copy_answer(*damaged), std::nullopt);
}

TEST(OfflineReferences, OnlyTheSavedPicturesAreWrittenInTheOfflineScheme) {
  // A page's own reference in the offline scheme would point the saved copy at a file of the
  // program's choosing: it loses its src, while web and data pictures stay.
  const std::map<std::string, std::string> saved{{"https://example.com/a.png", "01.png"}};
  // The leading space and mixed case in the third reference must not hide its scheme. "b.png" is
  // resolved against the page but is not in the map, so it becomes a full web address.
  EXPECT_EQ(clean_article_html(R"(<img src="/a.png"><img alt="planted" src="tessaly-offline:01.png">)"
                               R"(<img src=" TESSALY-Offline:a<b"><img src="data:image/png;base64,AA==">)"
                               R"(<img src="b.png">)",
                               "https://example.com/post", saved),
            R"(<img src="tessaly-offline:01.png"><img alt="planted"><img>)"
            R"(<img src="data:image/png;base64,AA=="><img src="https://example.com/b.png">)");
}

TEST(OfflineReferences, FollowTheirGrammar) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> name;
  };
  // A name is one to three digits, a dot and a known extension in small letters, with nothing
  // after it. "01.png?x" and "01.png.png" show that the end is checked too, and "01.svg" that the
  // extension must be one of the saved kinds.
  for (const Case& c : std::initializer_list<Case>{{"tessaly-offline:01.jpg", "01.jpg"},
                                                   {"tessaly-offline:7.png", "7.png"},
                                                   {"tessaly-offline:123.avif", "123.avif"},
                                                   {"tessaly-offline:1234.png", std::nullopt},
                                                   {"tessaly-offline:01.PNG", std::nullopt},
                                                   {"tessaly-offline:01.png.png", std::nullopt},
                                                   {"tessaly-offline:01.png?x", std::nullopt},
                                                   {"tessaly-offline:.png", std::nullopt},
                                                   {"tessaly-offline:a1.png", std::nullopt},
                                                   {"tessaly-offline:01.svg", std::nullopt},
                                                   {"offline:01.png", std::nullopt}}) {
    const auto ref = parse_offline_image_ref(c.text);
    EXPECT_EQ(ref ? std::optional<std::string_view>(ref->file_name) : std::nullopt, c.name) << c.text;
  }
}

} // namespace
} // namespace tessalytack::offline
