#include "shell/updates/updater.hpp"

#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_certificates.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace tessalytack::shell::updates {
namespace {

using Kind = UpdaterError::Kind;
using testing::HttpResponse;

TEST(UpdateVersions, CompareAsDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : {Case{"0.2.0", "0.1.0", 1}, Case{"0.1.0", "0.1.0", 0}, Case{"1.10.0", "1.9.2", 1},
                        Case{"1.0", "1.0.1", -1}, Case{"v1.2.0", "1.2.0", 0}, Case{"1.0.0-rc1", "1.0.0", -1},
                        Case{"1.0.0-rc2", "1.0.0-rc1", 1}, Case{"2", "10", -1}})
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateVersions, PlatformKeysTryTheKindFirst) {
  EXPECT_EQ(platform_keys(PackageKind::deb), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(PackageKind::appimage), (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(PackageKind::none), (std::vector<std::string>{"linux-x86_64"}));
}

// An update host on loopback over TLS that serves a manifest signed by the test's own key.
class UpdateHost : public ::testing::Test {
protected:
  UpdateHost()
      : certificates_(testing::make_test_certificates()),
        server_({.tls_certificate = certificates_.server_certificate, .tls_key = certificates_.server_key}) {
    settings_ = {.manifest_url = server_.url("/tack/updates/latest.json"),
                 .public_key = signer_.public_key(),
                 .current_version = "0.1.0",
                 .package_kind = PackageKind::deb,
                 .timeout = std::chrono::seconds(5),
                 .authority = certificates_.authority};
  }

  // A package of that version at /pkg, its signature naming `signed_version`.
  nlohmann::json package_entry(const std::string& bytes, const std::string& signed_version) {
    server_.route("GET", "/pkg", HttpResponse{.body = bytes});
    return {{"url", server_.url("/pkg")},
            {"signature", testing::base64(signer_.sign(bytes, "version:" + signed_version + " file:tack.deb"))}};
  }

  void serve_manifest(const nlohmann::json& manifest, bool sign = true) {
    const std::string text = manifest.dump();
    server_.route("GET", "/tack/updates/latest.json", HttpResponse{.body = text});
    server_.route("GET", "/tack/updates/latest.json.minisig",
                  HttpResponse{.body = sign ? signer_.sign(text, "manifest") : std::string("garbage")});
  }

  testing::MinisignSigner signer_;
  testing::TestCertificates certificates_;
  testing::HttpServer server_;
  UpdaterSettings settings_;
};

TEST_F(UpdateHost, SignedManifestOffersTheNewerPackageForThisKind) {
  serve_manifest({{"version", "0.2.0"},
                  {"notes", "- faster\n- smaller"},
                  {"platforms", {{"linux-x86_64-deb", package_entry("deb bytes", "0.2.0")}}}});
  auto checked = check_for_update(testing::test_runtime().transfers(), settings_);
  ASSERT_TRUE(checked) << checked.error().text;
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "0.2.0");
  EXPECT_EQ((*checked)->notes, "- faster\n- smaller");

  auto bytes = download_update(testing::test_runtime().transfers(), **checked, settings_, {});
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, "deb bytes");
}

TEST_F(UpdateHost, ManifestAnswersNothingNewerNoEntryOrAnError) {
  const nlohmann::json entry = package_entry("bytes", "0.2.0");
  struct Case {
    const char* what;
    nlohmann::json manifest;
    PackageKind kind;
    std::optional<Kind> error;
    bool update;
  };
  const std::vector<Case> cases = {
      {"the same version",
       {{"version", "0.1.0"}, {"platforms", {{"linux-x86_64-deb", entry}}}},
       PackageKind::deb,
       {},
       false},
      {"the fallback key",
       {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}},
       PackageKind::deb,
       {},
       true},
      {"no entry for the kind nor its fallback",
       {{"version", "0.2.0"}, {"platforms", {{"linux-aarch64-deb", entry}}}},
       PackageKind::deb,
       Kind::no_fallback_target,
       false},
      {"no entry for an unknown kind",
       {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-deb", entry}}}},
       PackageKind::none,
       Kind::no_target,
       false},
      {"no platform list", {{"version", "0.2.0"}}, PackageKind::deb, Kind::bad_manifest, false},
      {"an entry without signature",
       {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-deb", {{"url", "https://127.0.0.1:9/"}}}}}},
       PackageKind::deb,
       Kind::bad_manifest,
       false},
  };
  for (const Case& c : cases) {
    serve_manifest(c.manifest);
    settings_.package_kind = c.kind;
    auto checked = check_for_update(testing::test_runtime().transfers(), settings_);
    if (c.error) {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().kind, *c.error) << c.what << ": " << checked.error().text;
      EXPECT_EQ(checked.error().means_no_entry(), *c.error == Kind::no_target || *c.error == Kind::no_fallback_target);
    } else {
      ASSERT_TRUE(checked) << c.what << ": " << checked.error().text;
      EXPECT_EQ(checked->has_value(), c.update) << c.what;
    }
  }
}

TEST_F(UpdateHost, AManifestThatIsNotOursOrNotServedIsAnError) {
  serve_manifest({{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-deb", package_entry("b", "0.2.0")}}}}, false);
  auto unsigned_manifest = check_for_update(testing::test_runtime().transfers(), settings_);
  ASSERT_FALSE(unsigned_manifest);
  EXPECT_EQ(unsigned_manifest.error().kind, Kind::bad_signature);

  // Signed by the right key, but changed after signing.
  const std::string text = R"({"version":"0.2.0","platforms":{}})";
  server_.route("GET", "/tack/updates/latest.json", HttpResponse{.body = R"({"version":"9.9.9","platforms":{}})"});
  server_.route("GET", "/tack/updates/latest.json.minisig", HttpResponse{.body = signer_.sign(text, "manifest")});
  auto changed = check_for_update(testing::test_runtime().transfers(), settings_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, Kind::bad_signature);

  server_.route("GET", "/tack/updates/latest.json", HttpResponse{.status = 500});
  auto failed = check_for_update(testing::test_runtime().transfers(), settings_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::failed);
  EXPECT_EQ(failed.error().text, "the update manifest: the server answered 500");

  settings_.manifest_url = "https://127.0.0.1:9/tack/updates/latest.json";
  auto refused = check_for_update(testing::test_runtime().transfers(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::network);
}

TEST_F(UpdateHost, APackageCountsOnlyWithASignatureForItsOwnVersion) {
  struct Case {
    const char* what;
    std::string comment;
    std::string signature_override;
    bool good;
  };
  const std::string bytes = "package";
  const std::vector<Case> cases = {
      {"its version", "version:0.2.0 file:tack.deb", "", true},
      {"another version", "version:0.1.9 file:tack.deb", "", false},
      {"no version named", "timestamp:1 file:tack.deb", "", false},
      {"not base64", "", "@@@", false},
      {"base64 of no signature file", "", testing::base64("hello"), false},
  };
  for (const Case& c : cases) {
    const Update update{.version = "0.2.0",
                        .url = "",
                        .signature = c.signature_override.empty() ? testing::base64(signer_.sign(bytes, c.comment))
                                                                  : c.signature_override};
    auto verified = verify_package(bytes, update, settings_);
    EXPECT_EQ(verified.has_value(), c.good) << c.what;
    if (!verified) {
      EXPECT_EQ(verified.error().kind, Kind::bad_signature) << c.what;
    }
  }
}

TEST_F(UpdateHost, DownloadReportsEachChunkWithoutATotalAndCanBeCancelled) {
  const std::vector<std::string> chunks = {"aaaa", "bbbb", "cccc"};
  const Update update{.version = "0.2.0",
                      .url = server_.url("/chunked"),
                      .signature = testing::base64(signer_.sign("aaaabbbbcccc", "version:0.2.0"))};
  server_.route("GET", "/chunked", HttpResponse{.chunks = chunks});
  std::size_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  auto bytes = download_update(testing::test_runtime().transfers(), update, settings_,
                               {.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
                                 received += length;
                                 totals.push_back(total);
                               }});
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(received, 12u);
  for (const auto& total : totals)
    EXPECT_EQ(total, std::nullopt);

  std::atomic<bool> cancel = true;
  auto before = download_update(testing::test_runtime().transfers(), update, settings_, {.cancel = &cancel});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, Kind::cancelled);
  EXPECT_TRUE(server_.requests().size() == 1) << "a cancelled download never asks";

  cancel = false;
  server_.route("GET", "/chunked", HttpResponse{.chunks = chunks, .chunk_delay = std::chrono::milliseconds(400)});
  int chunks_seen = 0;
  auto during = download_update(testing::test_runtime().transfers(), update, settings_,
                                {.on_chunk =
                                     [&](std::size_t, std::optional<std::uint64_t>) {
                                       ++chunks_seen;
                                       cancel = true;
                                     },
                                 .cancel = &cancel});
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, Kind::cancelled);
  EXPECT_EQ(chunks_seen, 1) << "the download ends at the cancel, not at the last chunk";
}

} // namespace
} // namespace tessalytack::shell::updates
