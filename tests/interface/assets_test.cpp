/*
 * Checks how request paths are matched to brotli-compressed assets and what is served for them.
 * The fixture compresses a few small files in memory and builds a table over them, which the tests
 * then query. Path matching is tested through the lookup alone; bodies, content types, policies
 * and errors through serving. An unknown path gets /index.html, and the last two tests change an
 * entry or narrow the table to reach the error results.
 */
#include "interface/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalytack::interface {
namespace {

std::vector<unsigned char> compress(const std::string& text) {
  // Room for the worst case, since the one-shot encoder fails when its output does not fit.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Holds the capacity going in and the number of bytes written coming out, which is why the
  // buffer is cut to it afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class Assets : public ::testing::Test {
protected:
  Assets() {
    for (const auto& [path, text] : files_)
      packed_.push_back(compress(text));
    // Only /about/index.html gets a hash of its own; the other entries get an empty span, so a
    // test can tell page hashes from bundle hashes.
    for (size_t i = 0; i < files_.size(); ++i)
      assets_.push_back(
          {files_[i].first, packed_[i], files_[i].second.size(),
           files_[i].first == "/about/index.html" ? std::span(page_hashes_) : std::span<const std::string_view>()});
    // Set last: the table views assets_, and a later push_back could move the elements away from
    // under it.
    table_ = {assets_, bundle_hashes_};
  }

  std::string body_of(std::string_view request) {
    auto served = serve_asset(table_, request, context_.policy);
    EXPECT_TRUE(served.has_value());
    // A failed serve gives an empty text, so the caller's comparison fails without reading a
    // missing value.
    return served ? served->body : "";
  }

  const std::vector<std::pair<std::string_view, std::string>> files_{
      {"/index.html", "<!doctype html><title>page</title>"},
      {"/assets/index-abc.js", "console.log('bundle');"},
      {"/assets/index-abc.css", "body{}"},
      {"/assets/onest.woff2", std::string("wOF2\0\1", 6)},
      {"/help.html", "help page"},
      {"/about/index.html", "about page"},
      {"/a b.txt", "spaced"},
  };
  const std::string_view bundle_hashes_[1] = {"'sha256-bundle='"};
  const std::string_view page_hashes_[1] = {"'sha256-inline='"};
  std::vector<std::vector<unsigned char>> packed_;
  std::vector<Asset> assets_;
  AssetTable table_;
  AppContext context_ = build_app_context();
};

TEST_F(Assets, PathsResolveToTheirAssetOrThePageDocument) {
  struct Case {
    std::string_view request;
    std::string_view asset;
  };
  // Covers the empty path, trailing slashes, a left-out .html or /index.html, and percent escapes.
  // "/a%20b.txt" decodes to a name with a space, while the cut-off escape in "/a%2" matches
  // nothing and falls back to the page. Matching is case-sensitive, so "/ASSETS/..." falls back
  // too.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},
      {"/settings/", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index-abc.css/", "/assets/index-abc.css"},
      {"/help", "/help.html"},
      {"/about", "/about/index.html"},
      {"/about/", "/about/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/a%2", "/index.html"},
      {"/ASSETS/index-abc.js", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const Asset* asset = resolve_asset(table_, c.request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.asset);
  }
}

TEST_F(Assets, PagesCarryThePolicyWithTheBundleHashOthersNone) {
  auto page = serve_asset(table_, "/settings", context_.policy);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "<!doctype html><title>page</title>");
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->policy.has_value());
  // The semicolon right after the bundle hash shows that this page adds no hash of its own, unlike
  // /about below.
  EXPECT_NE(page->policy->find("script-src 'self' 'sha256-bundle=';"), std::string::npos) << *page->policy;
  EXPECT_NE(page->policy->find("default-src 'self'"), std::string::npos);
  EXPECT_NE(page->policy->find("object-src 'none'"), std::string::npos);
  EXPECT_NE(page->policy->find("frame-src 'none'"), std::string::npos);

  auto about = serve_asset(table_, "/about", context_.policy);
  ASSERT_TRUE(about.has_value());
  EXPECT_NE(about->policy->find("script-src 'self' 'sha256-bundle=' 'sha256-inline='"), std::string::npos);

  auto sheet = serve_asset(table_, "/assets/index-abc.css", context_.policy);
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->content_type, "text/css");
  EXPECT_FALSE(sheet->policy.has_value());
  EXPECT_EQ(serve_asset(table_, "/assets/index-abc.js", context_.policy)->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(table_, "/assets/onest.woff2", context_.policy)->content_type, "application/font-woff");
  // The explicit length of 6 keeps the zero byte and what follows it; a plain literal would end at
  // "wOF2".
  EXPECT_EQ(body_of("/assets/onest.woff2"), std::string("wOF2\0\1", 6));
}

TEST_F(Assets, CorruptEntryIsAnErrorNotGarbage) {
  // Entry 2 is the style sheet: "body{}" unpacks to 6 bytes but the entry now claims 7.
  assets_[2].size += 1;
  auto served = serve_asset(table_, "/assets/index-abc.css", context_.policy);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, AssetErrorKind::corrupt_entry);
}

TEST_F(Assets, TableWithoutPageDocumentRefusesUnknownPaths) {
  // Keeps just entry 1, the script, so there is no /index.html to fall back to.
  AssetTable only_script{std::span(assets_).subspan(1, 1), {}};
  auto served = serve_asset(only_script, "/settings", context_.policy);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().kind, AssetErrorKind::no_page_document);
}

} // namespace
} // namespace tessalytack::interface
