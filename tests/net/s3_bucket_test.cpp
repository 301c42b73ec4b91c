// The S3 client against the loopback stand-in, which checks every presigned signature, its
// expiry and each Content-MD5 the way a real service does: how answers and failures are told
// apart, listings page by page, keys that need encoding, and no redirect ever followed.
#include "net/s3/bucket_client.hpp"
#include "net/s3/object_transfers.hpp"
#include "support/s3_stand_in.hpp"
#include "support/s3_suite.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace tessalytack::net::s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Json = nlohmann::json;

constexpr const char* kKeyId = "TTKEYID0001";
constexpr const char* kSecret = "tt-secret-0001-do-not-print";

template <class T> T wait(asio::awaitable<T> operation) {
  T dropped = std::unexpected(BucketError(BucketError::Kind::Offline));
  return wait_for(testing::test_runtime(), std::move(operation), std::move(dropped));
}

// One stand-in for the suite; each test clears its log and faults, and takes away the objects it
// puts.
class S3Bucket : public testing::StandInSuite<S3Bucket> {
public:
  static testing::StandInOptions stand_in_options() {
    return testing::StandInOptions{.backend = "s3rver", .keys = {{kKeyId, kSecret}}, .buckets = {"backups"}};
  }

protected:
  BucketClient client(const testing::S3StandIn& stand_in, std::string secret = kSecret, std::string key = kKeyId,
                      std::string bucket = "backups", bool path_style = true) {
    const std::string endpoint =
        path_style ? stand_in.endpoint() : "http://localhost:" + std::to_string(stand_in.port());
    auto made = BucketClient::make(records::BucketSettings{.endpoint = endpoint,
                                                           .region = "eu-central-1",
                                                           .bucket = std::move(bucket),
                                                           .prefix = "tack/",
                                                           .path_style = path_style,
                                                           .key_id = std::move(key),
                                                           .plain_http_ok = true},
                                   std::move(secret), http_);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  std::shared_ptr<const BucketHttp> http_ = bucket_http_client(testing::test_runtime(), "0.1.0");
};

TEST_F(S3Bucket, AnswersAreToldApartByTheirCodeFirstAndTheirStatusSecond) {
  const testing::S3StandIn& stand_in = *shared_;
  const auto list = [&](const BucketClient& with) { return wait(list_bucket_objects(with, "")); };
  EXPECT_TRUE(list(client(stand_in)));
  EXPECT_EQ(list(client(stand_in, "wrong-secret")).error(), BucketError::WrongKeys);
  EXPECT_EQ(list(client(stand_in, kSecret, "UNKNOWNKEY")).error(), BucketError::WrongKeys);
  EXPECT_EQ(list(client(stand_in, kSecret, kKeyId, "missing")).error(), BucketError::NoSuchBucket);

  struct Injected {
    int status;
    std::string body;
    std::string type;
    BucketError expected;
  };
  const Injected injected[] = {
      {500, "<html><body><h1>Internal Server Error</h1></body></html>", "text/html", BucketError::refused(500)},
      {403, "<Error><Code>AccessDenied</Code></Error>", "application/xml", BucketError::refused(403)},
      {403, "<Error><Code>InvalidAccessKeyId</Code></Error>", "application/xml", BucketError::WrongKeys},
      {404, "<Error><Code>NoSuch-Bucket</Code></Error>", "application/xml", BucketError::refused(404)},
      {404, "<Error><Code>" + std::string(65, 'N') + "</Code></Error>", "application/xml", BucketError::refused(404)},
  };
  for (const Injected& each : injected) {
    SCOPED_TRACE(each.body);
    stand_in.fault(
        Json{{"kind", "status"}, {"status", each.status}, {"body", each.body}, {"type", each.type}, {"times", 1}});
    const auto refused = list(client(stand_in));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), each.expected);
  }
  EXPECT_EQ(BucketError::refused(500).describe(), "the bucket refused the request (HTTP 500)");

  // A redirect is an answer like any other: the signed request goes nowhere else.
  stand_in.clear();
  stand_in.fault(Json{{"kind", "redirect"}, {"location", stand_in.endpoint() + "/backups/elsewhere"}, {"times", 1}});
  EXPECT_EQ(list(client(stand_in)).error(), BucketError::refused(307));
  EXPECT_EQ(stand_in.log().size(), 1u);
}

// A stand-in of its own: a connection the shared one kept open from an earlier test would be
// reused without connecting, and the filter is held at the connection.
TEST_F(S3Bucket, NothingIsSentWhereTheEndpointRuleRefuses) {
  TT_START_STAND_IN(stand_in, stand_in_options());
  auto refused = BucketClient::make(records::BucketSettings{.endpoint = stand_in.endpoint(),
                                                            .region = "",
                                                            .bucket = "backups",
                                                            .prefix = "",
                                                            .path_style = true,
                                                            .key_id = kKeyId,
                                                            .plain_http_ok = false},
                                    kSecret, http_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(wait(list_bucket_objects(*refused, "")).error(), BucketError::PlainHttp);
  EXPECT_EQ(wait(delete_bucket_object(*refused, "a")).error(), BucketError::PlainHttp);
  EXPECT_TRUE(stand_in.log().empty());

  // The rule holds again where the connection is made: an address the filter refuses is never
  // connected to, whatever the name resolved to before.
  StorageRequest request{.method = "GET", .address = stand_in.endpoint() + "/backups/"};
  request.plain_http_filter = [](const IpAddress&) { return false; };
  auto answer = wait_for(testing::test_runtime(),
                         await_callback<StorageAnswer>([&](std::move_only_function<void(StorageAnswer)> back) {
                           send_storage(testing::test_runtime().transfers(), std::move(request), std::move(back));
                         }),
                         StorageAnswer(std::unexpected(StorageFailure{})));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, StorageFailure::Refused);
  EXPECT_EQ(bucket_error_from_http(answer.error()), BucketError::PlainHttp);
  EXPECT_TRUE(stand_in.log().empty());
}

TEST_F(S3Bucket, AClosedPortIsOffline) {
  // A loopback port held a moment and given back.
  std::uint16_t port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    ::close(fd);
  }
  auto closed = BucketClient::make(records::BucketSettings{.endpoint = "http://127.0.0.1:" + std::to_string(port),
                                                           .region = "",
                                                           .bucket = "backups",
                                                           .prefix = "",
                                                           .path_style = true,
                                                           .key_id = kKeyId,
                                                           .plain_http_ok = true},
                                   kSecret, http_);
  const auto failed = wait(list_bucket_objects(*closed, ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().describe(), "the bucket cannot be reached");
}

TEST_F(S3Bucket, ListingsFollowTheirPagesAndKeepOnlyKeysUnderThePrefix) {
  const testing::S3StandIn& stand_in = *shared_;
  stand_in.fault(Json{{"kind", "listing"}, {"count", 2500}, {"name_prefix", "tack/archives/"}, {"page", 1000}});
  const auto listed = wait(list_bucket_objects(client(stand_in), "archives/"));
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 2500u);
  EXPECT_EQ(listed->front().name, "archives/00000");
  EXPECT_EQ(listed->back().name, "archives/02499");
  EXPECT_EQ(listed->front().etag, "\"etag\"");
  EXPECT_EQ(listed->front().size, 7u);
  EXPECT_TRUE(listed->front().modified);
  const Json log = stand_in.log();
  ASSERT_EQ(log.size(), 3u);
  for (const Json& entry : log)
    EXPECT_THAT(entry["query"].dump(), ::testing::HasSubstr(R"(["prefix","tack/archives/"])"));

  // A server that names the same token again ends the listing there; keys outside the prefix
  // are dropped, and one equal to it has an empty name.
  stand_in.clear();
  stand_in.fault(Json{{"kind", "listing"},
                      {"keys", {"tack/", "other/x", "tack/a", "tack/b", "tack/c"}},
                      {"page", 2},
                      {"repeat_token", true}});
  const auto repeated = wait(list_bucket_objects(client(stand_in), ""));
  ASSERT_TRUE(repeated);
  std::vector<std::string> names;
  for (const ListedObject& object : *repeated)
    names.push_back(object.name);
  EXPECT_THAT(names, ElementsAre("", "a", "b"));
  EXPECT_EQ(stand_in.log().size(), 2u);
}

TEST_F(S3Bucket, KeysThatNeedEncodingGoUpComeBackInTheListingAndDownload) {
  const testing::S3StandIn& stand_in = *shared_;
  testing::TempDir dir;
  const std::vector<std::string> names{"a b.tva", "plus+sign.tva", "tilde~.tva", "caf\xc3\xa9.tva", "deep/er.tva"};
  for (const bool path_style : {true, false}) {
    SCOPED_TRACE(path_style ? "path style" : "virtual-hosted style");
    const BucketClient bucket = client(stand_in, kSecret, kKeyId, "backups", path_style);
    for (const std::string& name : names) {
      const auto put = wait(put_bucket_object(bucket, bucket.prefix() + name, "bytes of " + name));
      ASSERT_TRUE(put) << name << ": " << put.error().describe();
    }
    const auto listed = wait(list_bucket_objects(bucket, ""));
    ASSERT_TRUE(listed) << listed.error().describe();
    std::vector<std::string> found;
    for (const ListedObject& object : *listed)
      found.push_back(object.name);
    EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(names));
    for (const std::string& name : names) {
      const auto got = wait(download_bucket_object(bucket, name, dir / "got"));
      ASSERT_TRUE(got) << name << ": " << got.error().describe();
      EXPECT_EQ(testing::read_file(dir / "got"), "bytes of " + name);
      ASSERT_TRUE(wait(delete_bucket_object(bucket, name)));
    }
    EXPECT_TRUE(wait(list_bucket_objects(bucket, ""))->empty());
    // Deleting what is gone already succeeds.
    EXPECT_TRUE(wait(delete_bucket_object(bucket, names[0])));
  }
  for (const Json& entry : stand_in.log())
    EXPECT_NE(entry["status"], 403) << entry.dump();
}

TEST_F(S3Bucket, ADroppedDownloadLeavesNothingAndTheOlderFileUnchanged) {
  const testing::S3StandIn& stand_in = *shared_;
  testing::TempDir dir;
  const BucketClient bucket = client(stand_in);
  ASSERT_TRUE(wait(put_bucket_object(bucket, "tack/archive.tva", std::string(1 << 20, 'x'))));
  testing::write_file(dir / "archive.tva", "older");
  stand_in.fault(Json{{"kind", "drop_body"}, {"match", {{"method", "GET"}}}, {"times", 1}});
  const auto dropped = wait(download_bucket_object(bucket, "archive.tva", dir / "archive.tva"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), BucketError::Offline);
  EXPECT_EQ(testing::read_file(dir / "archive.tva"), "older");
  EXPECT_FALSE(fs::exists(dir / "archive.tva.part"));

  // More than the listing said is refused; a missing object makes no file.
  const auto longer = wait(download_bucket_object(bucket, "archive.tva", dir / "archive.tva", 1000));
  EXPECT_EQ(longer.error(), BucketError::Unreadable);
  EXPECT_EQ(wait(download_bucket_object(bucket, "missing.tva", dir / "missing.tva")).error(),
            BucketError::refused(404));
  EXPECT_THAT(testing::names_in(dir.path()), ElementsAre("archive.tva"));

  ASSERT_TRUE(wait(download_bucket_object(bucket, "archive.tva", dir / "archive.tva", 1 << 20)));
  EXPECT_EQ(testing::read_file(dir / "archive.tva"), std::string(1 << 20, 'x'));
  EXPECT_TRUE(wait(delete_bucket_object(bucket, "archive.tva")));
}

TEST_F(S3Bucket, AStalledDownloadEndsOffline) {
  const testing::S3StandIn& stand_in = *shared_;
  auto slow = std::make_shared<BucketHttp>(*http_);
  slow->low_speed_time = std::chrono::seconds(1);
  http_ = slow;
  testing::TempDir dir;
  const BucketClient bucket = client(stand_in);
  stand_in.fault(Json{{"kind", "stall"}, {"match", {{"method", "GET"}}}, {"times", 1}});
  EXPECT_EQ(wait(download_bucket_object(bucket, "archive.tva", dir / "archive.tva")).error(), BucketError::Offline);
  EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

} // namespace
} // namespace tessalytack::net::s3
