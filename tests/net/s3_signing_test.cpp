// The S3 client's pieces that need no server: the presigned signature against the published
// example, the Content-MD5 value, the error code of an error document, the upload state file,
// and the settings and endpoint rules.
#include "net/s3/bucket_client.hpp"
#include "net/s3/s3_helpers.hpp"
#include "net/s3/signing.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

namespace tessalytack::net::s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(S3Signing, ThePresignedExampleOfTheSignatureDocumentation) {
  using namespace std::chrono;
  const std::string url = presigned_url(Presign{.method = "GET",
                                                .scheme = "https",
                                                .authority = "examplebucket.s3.amazonaws.com",
                                                .path = "/test.txt",
                                                .query = {},
                                                .headers = {},
                                                .region = "us-east-1",
                                                .key_id = "AKIAIOSFODNN7EXAMPLE",
                                                .secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                                .at = sys_days(2013y / May / 24),
                                                .expires = seconds(86400)});
  EXPECT_EQ(url, "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                 "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                 "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
                 "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Signing, EncodesEverythingButTheUnreservedCharacters) {
  EXPECT_EQ(uri_encode("a b+c~d/é", true), "a%20b%2Bc~d/%C3%A9");
  EXPECT_EQ(uri_encode("a//b", false), "a%2F%2Fb");
}

TEST(S3Helpers, ContentMd5OfTheRfc1321Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"a", "DMF1ucDxtqgxw5niaXcmYQ=="},
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},
      {"message digest", "+WtpfXy3k41SWi8xqvFh0A=="},
      {"abcdefghijklmnopqrstuvwxyz", "w/zT12GS5AB9+0lsymfhOw=="},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "0XSrmNJ32fWlYRwsn0Gdnw=="},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "V+30oivjyVWsSdouIQe2eg=="},
  };
  for (const auto& [text, md5] : cases)
    EXPECT_EQ(content_md5(text), md5) << text;
}

TEST(S3Helpers, TheErrorCodeOfAnErrorDocument) {
  const std::string long_code(65, 'A');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<Error><Code>NoSuchKey</Code></Error>", "NoSuchKey"},
      {"<?xml version=\"1.0\"?>\n<Error>\n  <Code>\n   NoSuchBucket \n</Code></Error>", "NoSuchBucket"},
      {"<Code>NoSuchKey</Code><Error></Error>", std::nullopt},
      {"<Error><Code>" + long_code + "</Code></Error>", std::nullopt},
      {"<Error><Code>" + std::string(64, 'A') + "</Code></Error>", std::string(64, 'A')},
      {"<Error><Code></Code></Error>", std::nullopt},
      {"<Error><Code>No-Such</Code></Error>", std::nullopt},
      {"<Error><Code>No_Such</Code></Error>", std::nullopt},
      {"{\"Code\": \"NoSuchKey\"}", std::nullopt},
      {"<html><body><h1>500 Internal Server Error</h1></body></html>", std::nullopt},
  };
  for (const auto& [body, code] : cases)
    EXPECT_EQ(parse_s3_error(body), code) << body;
}

TEST(S3Helpers, TheUploadStateFile) {
  testing::TempDir dir;
  const fs::path path = dir / "archive.upload.json";
  const UploadState state{.version = 1,
                          .endpoint = "https://s3.example.com/",
                          .bucket = "b",
                          .key = "tack/a.tva",
                          .size = 40000000,
                          .modified_ns = 1767225600000000001,
                          .part_size = 16777216,
                          .upload_id = "up-1",
                          .parts = {{1, "\"e1\""}, {2, "\"e&2\""}}};
  ASSERT_TRUE(write_upload_state(path, state));
  EXPECT_EQ(read_upload_state(path), state);
  const std::string text = testing::read_file(path);
  EXPECT_LT(text.find("\"version\""), text.find("\"endpoint\""));
  EXPECT_LT(text.find("\"upload_id\""), text.find("\"parts\""));
  EXPECT_THAT(text, HasSubstr("\n  \"bucket\": \"b\""));

  for (const char* broken : {R"({"version": 2})", "{broken", R"({"version": 1, "endpoint": "e"})"}) {
    testing::write_file(path, broken);
    EXPECT_FALSE(read_upload_state(path)) << broken;
    EXPECT_TRUE(fs::exists(path));
  }
  forget_upload_on_code("SlowDown", path);
  EXPECT_TRUE(fs::exists(path));
  forget_upload_on_code("NoSuchUpload", path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(partial_path(dir / "archive.zip"), dir / "archive.zip.part");
}

TEST(S3Helpers, TheCompletionBodyEscapesTheEntityTags) {
  EXPECT_EQ(completion_body({{1, "\"a<b>&c\""}, {2, "'d'"}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;a&lt;b&gt;&amp;c&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&apos;d&apos;</ETag></Part></CompleteMultipartUpload>");
}

records::BucketSettings settings(std::string endpoint, bool plain_http_ok = true, bool path_style = true) {
  return records::BucketSettings{.endpoint = std::move(endpoint),
                                 .region = "",
                                 .bucket = "backups",
                                 .prefix = "tack/",
                                 .path_style = path_style,
                                 .key_id = " AKID ",
                                 .plain_http_ok = plain_http_ok};
}

TEST(S3Client, SettingsThatMakeNoAddressAreBadEndpoints) {
  const auto http = bucket_http_client(testing::test_runtime(), "0.1.0");
  EXPECT_EQ(http->user_agent, "TessalyTack/0.1.0");
  const auto made = BucketClient::make(settings(" https://s3.example.com "), "secret", http);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->region(), "us-east-1");
  EXPECT_EQ(made->key_id(), "AKID");
  EXPECT_EQ(made->endpoint(), "https://s3.example.com/");
  EXPECT_EQ(made->object_path("tack/a b"), "/backups/tack/a%20b");
  const auto virtual_hosted = BucketClient::make(settings("https://s3.example.com/base", true, false), "s", http);
  ASSERT_TRUE(virtual_hosted);
  EXPECT_EQ(virtual_hosted->host(), "backups.s3.example.com");
  EXPECT_EQ(virtual_hosted->object_path("k"), "/base/k");

  records::BucketSettings spaces = settings("https://s3.example.com");
  spaces.bucket = "   ";
  for (const records::BucketSettings& bad : {settings("ftp://s3.example.com"), settings("not a url"), spaces,
                                             settings("http://127.0.0.1:9000", true, false)}) {
    const auto refused = BucketClient::make(bad, "secret", http);
    ASSERT_FALSE(refused) << bad.endpoint;
    EXPECT_EQ(refused.error().describe(), "the endpoint is not a usable address");
  }
}

TEST(S3Client, LocalAddressesAndNames) {
  const std::pair<const char*, bool> addresses[] = {
      {"127.0.0.1", true},       {"10.1.2.3", true},    {"172.16.0.1", true},
      {"172.32.0.1", false},     {"192.168.0.9", true}, {"169.254.1.1", true},
      {"100.64.0.1", false},     {"8.8.8.8", false},    {"0.0.0.0", false},
      {"224.0.0.1", false},      {"::1", true},         {"::ffff:192.168.0.9", true},
      {"::ffff:8.8.8.8", false}, {"fe80::1", true},     {"fd12::1", true},
      {"fc00::1", true},         {"::", false},         {"2001:db8::1", false},
  };
  for (const auto& [text, local] : addresses)
    EXPECT_EQ(is_local_ip(*IpAddress::from_text(text)), local) << text;
  for (const char* name : {"localhost", "LOCALHOST.", "backups.localhost", "a.b.localhost..."})
    EXPECT_TRUE(is_localhost_name(name)) << name;
  for (const char* name : {"localhost.example", "notlocalhost", "example.com"})
    EXPECT_FALSE(is_localhost_name(name)) << name;
}

struct EndpointCase {
  const char* endpoint;
  bool plain_http_ok;
  bool path_style;
  std::optional<BucketError::Kind> refused;
  // The resolver is asked.
  bool resolves;
};

TEST(S3Client, TheEndpointRule) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto http = std::make_shared<BucketHttp>(*bucket_http_client(testing::test_runtime(), "0.1.0"));
  http->resolve = [asked](std::string_view host) -> std::expected<std::vector<IpAddress>, NameFailure> {
    ++*asked;
    if (host == "nas.lan")
      return std::vector{*IpAddress::from_text("10.0.0.5"), *IpAddress::from_text("fd00::5")};
    if (host == "mixed.lan")
      return std::vector{*IpAddress::from_text("10.0.0.5"), *IpAddress::from_text("93.184.216.34")};
    if (host == "empty.lan")
      return std::vector<IpAddress>{};
    return std::unexpected(NameFailure::Unknown);
  };
  const EndpointCase cases[] = {
      {"https://93.184.216.34", false, true, std::nullopt, false},
      {"http://192.168.1.20:9000", true, true, std::nullopt, false},
      {"http://192.168.1.20:9000", false, true, BucketError::PlainHttp, false},
      {"http://93.184.216.34", true, true, BucketError::PlainHttp, false},
      {"http://localhost:9000", true, true, std::nullopt, false},
      {"http://LOCALHOST.:9000", true, true, std::nullopt, false},
      {"http://store.localhost", true, true, std::nullopt, false},
      {"http://localhost:9000", true, false, std::nullopt, false},
      {"http://nas.lan", true, true, std::nullopt, true},
      {"http://mixed.lan", true, true, BucketError::PlainHttp, true},
      {"http://empty.lan", true, true, BucketError::PlainHttp, true},
      {"http://gone.lan", true, true, BucketError::Offline, true},
  };
  for (const EndpointCase& each : cases) {
    SCOPED_TRACE(each.endpoint);
    const auto client = BucketClient::make(settings(each.endpoint, each.plain_http_ok, each.path_style), "s", http);
    ASSERT_TRUE(client);
    const int before = *asked;
    const auto checked = wait_for(testing::test_runtime(), check_bucket_endpoint(*client),
                                  BucketResult<void>(std::unexpected(BucketError::Offline)));
    if (each.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *each.refused);
    } else {
      EXPECT_TRUE(checked) << checked.error().describe();
    }
    EXPECT_EQ(*asked - before, each.resolves ? 1 : 0);
  }
  EXPECT_EQ(BucketError(BucketError::PlainHttp).describe(),
            "plain http is allowed only to this computer or the local network, after the warning");
}

} // namespace
} // namespace tessalytack::net::s3
