// Whole files through the stand-in over moto_server, which keeps multipart uploads as a real
// service does: one PUT up to a part, parts beyond it, an upload cut short that goes on where it
// stopped (also after SIGKILL), and the state file thrown away exactly when it can no longer help.
#include "net/s3/object_transfers.hpp"
#include "net/s3/s3_helpers.hpp"
#include "support/s3_stand_in.hpp"
#include "support/s3_suite.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#ifndef TT_S3_UPLOAD_CHILD
#error "TT_S3_UPLOAD_CHILD names the upload program"
#endif

namespace tessalytack::net::s3 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Json = nlohmann::json;

constexpr const char* kKeyId = "TTKEYID0002";
constexpr const char* kSecret = "tt-secret-0002-do-not-print";
// The parts of the suite, and the smallest the stand-in takes: small enough to keep the suite's
// volume down, with S3's rule against smaller parts still held.
constexpr std::uint64_t kPart = 1u << 20;

template <class T> T wait(asio::awaitable<T> operation) {
  T dropped = std::unexpected(BucketError(BucketError::Kind::Offline));
  return wait_for(testing::test_runtime(), std::move(operation), std::move(dropped));
}

void write_random(const fs::path& path, std::uint64_t size, unsigned seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  testing::write_file(path, bytes);
}

// The requests of the log as "METHOD what": "create", "part N", "list parts", "complete",
// "abort", "put", "get".
std::vector<std::string> calls(const Json& log) {
  std::vector<std::string> out;
  for (const Json& entry : log) {
    std::map<std::string, std::string> query;
    for (const Json& pair : entry["query"])
      query[pair[0]] = pair[1];
    const std::string method = entry["method"];
    if (method == "POST" && query.contains("uploads"))
      out.push_back("create");
    else if (method == "PUT" && query.contains("partNumber"))
      out.push_back("part " + query["partNumber"]);
    else if (method == "GET" && query.contains("uploadId"))
      out.push_back("list parts");
    else if (method == "POST" && query.contains("uploadId"))
      out.push_back("complete");
    else if (method == "DELETE" && query.contains("uploadId"))
      out.push_back("abort");
    else
      out.push_back(method == "PUT" ? "put" : method == "GET" ? "get" : method);
  }
  return out;
}

std::vector<std::string> parts(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n)
    out.push_back("part " + std::to_string(n));
  return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// One stand-in for the suite, since moto takes seconds to start; each test clears its log and
// faults and uses object names of its own.
class S3Transfers : public testing::StandInSuite<S3Transfers> {
public:
  static testing::StandInOptions stand_in_options() {
    return testing::StandInOptions{
        .backend = "moto", .keys = {{kKeyId, kSecret}}, .buckets = {"backups"}, .part_minimum = kPart};
  }

protected:
  BucketClient client(const testing::S3StandIn& stand_in, std::uint64_t part_size = kPart) {
    auto made = BucketClient::make(records::BucketSettings{.endpoint = stand_in.endpoint(),
                                                           .region = "",
                                                           .bucket = "backups",
                                                           .prefix = "",
                                                           .path_style = true,
                                                           .key_id = kKeyId,
                                                           .plain_http_ok = true},
                                   kSecret, http(part_size));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  static std::shared_ptr<const BucketHttp> http(std::uint64_t part_size) {
    auto made = std::make_shared<BucketHttp>(*bucket_http_client(testing::test_runtime(), "0.1.0"));
    made->part_size = part_size;
    return made;
  }
  BucketResult<void> upload(const BucketClient& bucket, const std::string& name) {
    return wait(upload_object(bucket, name, dir_ / name, state_));
  }
  void expect_stored(const BucketClient& bucket, const std::string& name) {
    const auto got = wait(download_bucket_object(bucket, name, dir_ / "back"));
    ASSERT_TRUE(got) << name << ": " << got.error().describe();
    EXPECT_TRUE(testing::read_file(dir_ / "back") == testing::read_file(dir_ / name)) << name << " differs";
  }

  testing::TempDir dir_;
  fs::path state_ = dir_ / "upload.json";
};

TEST_F(S3Transfers, OnePartGoesInOnePutAndOneByteMoreInTwoParts) {
  const testing::S3StandIn& stand_in = *shared_;
  const BucketClient bucket = client(stand_in);
  write_random(dir_ / "exact.tva", kPart, 1);
  write_random(dir_ / "over.tva", kPart + 1, 2);
  testing::write_file(dir_ / "empty.tva", "");
  ASSERT_TRUE(upload(bucket, "exact.tva"));
  ASSERT_TRUE(upload(bucket, "empty.tva"));
  EXPECT_THAT(calls(stand_in.log()), ElementsAre("put", "put"));
  stand_in.clear();
  const auto over = upload(bucket, "over.tva");
  ASSERT_TRUE(over) << over.error().describe();
  EXPECT_THAT(calls(stand_in.log()), ElementsAre("create", "part 1", "part 2", "complete"));
  EXPECT_FALSE(fs::exists(state_));
  expect_stored(bucket, "exact.tva");
  expect_stored(bucket, "over.tva");
  expect_stored(bucket, "empty.tva");
}

// s3rver keeps its objects as files and folds such a key, so this one goes through moto.
TEST_F(S3Transfers, AKeyWithAnEmptySegmentIsSentAndKeptAsItIs) {
  const testing::S3StandIn& stand_in = *shared_;
  const BucketClient bucket = client(stand_in);
  ASSERT_TRUE(wait(put_bucket_object(bucket, "deep//twice.tva", "twice")));
  const auto listed = wait(list_bucket_objects(bucket, "deep/"));
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "deep//twice.tva");
  ASSERT_TRUE(wait(download_bucket_object(bucket, "deep//twice.tva", dir_ / "back")));
  EXPECT_EQ(testing::read_file(dir_ / "back"), "twice");
  EXPECT_EQ(stand_in.log()[0]["path"], "/backups/deep//twice.tva");
}

TEST_F(S3Transfers, AnUploadKilledAfterItsThirdPartGoesOnWithTheFourth) {
  const testing::S3StandIn& stand_in = *shared_;
  write_random(dir_ / "big.tva", 10 * kPart - 12345, 3);
  // The fourth part never gets its answer, so the child is killed while it waits.
  stand_in.fault(
      Json{{"kind", "stall"}, {"match", {{"method", "PUT"}, {"values", {{"partNumber", "4"}}}}}, {"times", 1}});
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    const std::string endpoint = stand_in.endpoint();
    const std::string file = (dir_ / "big.tva").string();
    const std::string state = state_.string();
    const std::string part = std::to_string(kPart);
    ::execl(TT_S3_UPLOAD_CHILD, TT_S3_UPLOAD_CHILD, endpoint.c_str(), "backups", kKeyId, "big.tva", file.c_str(),
            state.c_str(), part.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  const std::string secret = std::string(kSecret) + "\n";
  ASSERT_EQ(::write(input[1], secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ::close(input[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = calls(stand_in.log());
    if (std::ranges::find(seen, "part 4") != seen.end())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_THAT(calls(stand_in.log()), ElementsAreArray(joined({{"create"}, parts(1, 4)})));
  const auto recorded = read_upload_state(state_);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->parts.size(), 3u);

  stand_in.clear();
  const BucketClient bucket = client(stand_in);
  const auto resumed = upload(bucket, "big.tva");
  ASSERT_TRUE(resumed) << resumed.error().describe();
  EXPECT_THAT(calls(stand_in.log()), ElementsAreArray(joined({{"list parts"}, parts(4, 10), {"complete"}})));
  EXPECT_FALSE(fs::exists(state_));
  expect_stored(bucket, "big.tva");
}

// An upload of two parts whose second part failed, so that its state records the first.
void upload_cut_after_first_part(const testing::S3StandIn& stand_in, const BucketClient& bucket, const fs::path& file,
                                 const fs::path& state) {
  stand_in.fault(Json{{"kind", "status"},
                      {"status", 500},
                      {"body", "<Error><Code>InternalError</Code></Error>"},
                      {"match", {{"method", "PUT"}, {"values", {{"partNumber", "2"}}}}},
                      {"times", 1}});
  const auto cut = wait(upload_object(bucket, file.filename().string(), file, state));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), BucketError::refused(500));
  ASSERT_TRUE(read_upload_state(state));
  stand_in.clear();
}

TEST_F(S3Transfers, AResumeStartsAgainWhenTheFileOrTheBucketMovedOn) {
  const testing::S3StandIn& stand_in = *shared_;
  const BucketClient bucket = client(stand_in);
  write_random(dir_ / "a.tva", kPart + 100, 4);

  // A new modification time: the old upload is aborted and a new one starts from part 1.
  upload_cut_after_first_part(stand_in, bucket, dir_ / "a.tva", state_);
  fs::last_write_time(dir_ / "a.tva", fs::last_write_time(dir_ / "a.tva") + std::chrono::seconds(5));
  ASSERT_TRUE(upload(bucket, "a.tva"));
  EXPECT_THAT(calls(stand_in.log()), ElementsAre("abort", "create", "part 1", "part 2", "complete"));

  // The bucket forgot the upload: a new one, without an error.
  upload_cut_after_first_part(stand_in, bucket, dir_ / "a.tva", state_);
  stand_in.fault(Json{{"kind", "status"},
                      {"status", 404},
                      {"body", "<Error><Code>NoSuchUpload</Code></Error>"},
                      {"match", {{"method", "GET"}, {"query", {"uploadId"}}}},
                      {"times", 1}});
  ASSERT_TRUE(upload(bucket, "a.tva"));
  EXPECT_THAT(calls(stand_in.log()), ElementsAre("list parts", "create", "part 1", "part 2", "complete"));

  // A part the bucket holds with another size than planned is sent again.
  upload_cut_after_first_part(stand_in, bucket, dir_ / "a.tva", state_);
  stand_in.fault(Json{{"kind", "rewrite"},
                      {"from", "<Size>" + std::to_string(kPart) + "</Size>"},
                      {"to", "<Size>" + std::to_string(kPart - 1) + "</Size>"},
                      {"match", {{"method", "GET"}, {"query", {"uploadId"}}}},
                      {"times", 1}});
  ASSERT_TRUE(upload(bucket, "a.tva"));
  EXPECT_THAT(calls(stand_in.log()), ElementsAre("list parts", "part 1", "part 2", "complete"));
  expect_stored(bucket, "a.tva");
}

TEST_F(S3Transfers, ACompletionThatReportsAnErrorKeepsTheStateOnlyWhenItCanStillHelp) {
  const testing::S3StandIn& stand_in = *shared_;
  const BucketClient bucket = client(stand_in);
  write_random(dir_ / "b.tva", kPart + 1, 5);
  for (const auto& [code, kept] : {std::pair{"SlowDown", true}, std::pair{"InvalidPart", false}}) {
    SCOPED_TRACE(code);
    stand_in.clear();
    stand_in.fault(Json{{"kind", "completion_error"},
                        {"code", code},
                        {"match", {{"method", "POST"}, {"query", {"uploadId"}}}},
                        {"times", 1}});
    const auto failed = upload(bucket, "b.tva");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().describe(), "the bucket refused the request (HTTP 500)");
    EXPECT_EQ(fs::exists(state_), kept);
  }
}

TEST_F(S3Transfers, AFileOfMoreThanTenThousandPartsIsRefusedBeforeAnyRequest) {
  const testing::S3StandIn& stand_in = *shared_;
  const BucketClient bucket = client(stand_in, kPartSize);
  {
    const int fd = ::open((dir_ / "huge.tva").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(167'772'160'001)), 0);
    ::close(fd);
  }
  testing::write_file(state_, "{\"left\": \"alone\"}");
  const auto refused = upload(bucket, "huge.tva");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().describe(), "local file: the file is too large for one upload");
  EXPECT_TRUE(stand_in.log().empty());
  EXPECT_EQ(testing::read_file(state_), "{\"left\": \"alone\"}");
}

} // namespace
} // namespace tessalytack::net::s3
