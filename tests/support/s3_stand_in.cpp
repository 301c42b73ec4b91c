/*
 * Runs a node script as a child process and talks to it over loopback HTTP. start looks up the
 * programs, forks, and reads the port from the first line the child prints. The object it returns
 * owns the process id and the write end of the child's standard input, and its destructor uses
 * both to end the child. log, clear and fault go through control, which makes one blocking libcurl
 * request per call.
 */
#include "support/s3_stand_in.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#ifndef TT_S3_STAND_IN_DIR
#error "TT_S3_STAND_IN_DIR names the folder of stand_in.mjs"
#endif

namespace tessalytack::testing {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    // With "/usr/bin:/bin" the first pass tries /usr/bin and leaves "/bin"; the second finds no
    // colon, so rest becomes empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// PATH wins; the pyenv shim is the fallback for an environment whose PATH lacks the shims folder.
std::optional<fs::path> moto_server() {
  if (auto found = on_path("moto_server"))
    return found;
  if (const char* home = std::getenv("HOME")) {
    const fs::path shim = fs::path(home) / ".pyenv/shims/moto_server";
    if (::access(shim.c_str(), X_OK) == 0)
      return shim;
  }
  return std::nullopt;
}

// libcurl may call this several times for one answer, so it appends. Returning a count other than
// the one it was given would make libcurl abort the transfer.
size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

} // namespace

// A missing node gives only the error, so a caller can skip; the missing packages, moto_server,
// pipes or port line also record a test failure first.
std::expected<std::unique_ptr<S3StandIn>, std::string> S3StandIn::start(const StandInOptions& options) {
  const auto node = on_path("node");
  if (!node)
    return std::unexpected("node is not installed, so the S3 stand-in cannot run");
  const fs::path folder = TT_S3_STAND_IN_DIR;
  if (!fs::exists(folder / "node_modules" / "s3rver")) {
    ADD_FAILURE() << "the stand-in's npm packages are missing: run scripts/setup (npm ci in " << folder << ")";
    return std::unexpected("no npm packages");
  }
  std::vector<std::string> args{node->string(), (folder / "stand_in.mjs").string(), "--backend", options.backend};
  for (const auto& [id, secret] : options.keys) {
    args.push_back("--key");
    args.push_back(id + ":" + secret);
  }
  for (const std::string& bucket : options.buckets) {
    args.push_back("--bucket");
    args.push_back(bucket);
  }
  std::string moto;
  // Empty means unset: the child then leaves S3_UPLOAD_PART_MIN_SIZE as it inherited it.
  const std::string part_minimum = options.part_minimum ? std::to_string(*options.part_minimum) : "";
  if (options.backend == "moto") {
    const auto found = moto_server();
    if (!found) {
      ADD_FAILURE() << "moto_server is not installed: scripts/setup checks for it";
      return std::unexpected("no moto_server");
    }
    moto = found->string();
  }
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC closes the original ends when the child execs, while the copies that dup2 puts on 0
  // and 1 stay open. Without it the child would hold the write end of its own input and never see
  // that input close.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes for the stand-in";
    return std::unexpected("no pipes");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    if (!moto.empty())
      ::setenv("MOTO_SERVER", moto.c_str(), 1);
    if (!part_minimum.empty())
      ::setenv("S3_UPLOAD_PART_MIN_SIZE", part_minimum.c_str(), 1);
    ::chdir(folder.c_str());
    // execv takes mutable char pointers ended by a null one; they point into args, which must not
    // change from here on.
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The first line is {"port": N}, once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{from_child[0], POLLIN, 0};
    // Waiting 200 ms at a time brings the loop back to its deadline check even when the child
    // prints nothing.
    if (::poll(&ready, 1, 200) <= 0)
      continue;
    char buffer[256];
    const ssize_t got = ::read(from_child[0], buffer, sizeof buffer);
    // Zero is the end of the output, as when execv failed and the child left with 127; line then
    // has no port and the check below reports it.
    if (got <= 0)
      break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(from_child[0]);
  // The last argument turns exceptions off, so empty or broken text gives a discarded value
  // instead.
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  // The child may still be running after the deadline, and no object exists yet whose destructor
  // would end it, so it is killed and reaped here.
  if (parsed.is_discarded() || !parsed.contains("port")) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(to_child[1]);
    ADD_FAILURE() << "the S3 stand-in did not start: " << line;
    return std::unexpected("the stand-in did not start");
  }
  // make_unique cannot reach the private constructor. From here the object owns the process and
  // the write end of its input.
  return std::unique_ptr<S3StandIn>(new S3StandIn(pid, to_child[1], parsed["port"].get<std::uint16_t>()));
}

S3StandIn::~S3StandIn() {
  // Its standard input closing ends it; the signal is for a front that hangs.
  ::close(input_);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string S3StandIn::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A failed transfer fails the test and returns what had arrived. An HTTP error status is not a
// failed transfer, so its body comes back like any other.
std::string S3StandIn::control(const std::string& method, const std::string& path, const std::string& body) const {
  std::string answer;
  CURL* easy = curl_easy_init();
  const std::string address = endpoint() + path;
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The star bypasses proxies for all hosts, so a proxy set in the environment cannot catch the
  // loopback request.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so body must live until the transfer is done.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode done = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  EXPECT_EQ(done, CURLE_OK) << "the stand-in's control request failed";
  return answer;
}

// parse throws on text that is not JSON, an empty answer included.
nlohmann::json S3StandIn::log() const { return nlohmann::json::parse(control("GET", "/__control/log")); }

void S3StandIn::clear() const { (void)control("DELETE", "/__control/log"); }

void S3StandIn::fault(const nlohmann::json& fault) const { (void)control("POST", "/__control/fault", fault.dump()); }

} // namespace tessalytack::testing
