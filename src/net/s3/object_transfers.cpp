/*
 * Moves objects between local files or memory and a bucket, as coroutines that build a request,
 * send it and turn the answer into a result. An upload is split by size: small files are read
 * whole and sent in one PUT, larger ones go through a sequence of create, send missing parts,
 * complete, with an UploadState written to disk between steps. What the bucket lists is preferred
 * over what the state file says, and the state file is removed once the upload is completed. Part
 * requests run as separately spawned coroutines that report back through a PartAnswers queue to
 * the one coroutine that owns the state. Downloads stream into a Replacement that takes the
 * destination's name only when the whole body has arrived.
 */
#include "net/s3/object_transfers.hpp"

#include "base/files.hpp"
#include "net/s3/s3_helpers.hpp"

#include <boost/asio/post.hpp>
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

namespace tessalytack::net::s3 {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kControlTime{60};
constexpr std::chrono::seconds kBodyTime{1800};
// Downloads get a day because the limit spans the whole body, whose size has no bound here, while
// a PUT carries at most one part and gets half an hour.
constexpr std::chrono::seconds kDownloadTime{86400};

// What identifies a version of the file: both values go into the upload state, so a change in
// either makes a recorded upload unfit to resume.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t modified_ns = 0;
};

std::string system_text(int number) { return std::error_code(number, std::generic_category()).message(); }

BucketError local(const IoError& error) { return BucketError::local_file(error.code.message()); }

std::expected<FileFacts, BucketError> file_facts(const fs::path& file) {
  struct stat facts {};
  if (::stat(file.c_str(), &facts) != 0)
    return std::unexpected(BucketError::local_file(system_text(errno)));
  FileFacts out;
  out.size = static_cast<std::uint64_t>(facts.st_size);
  // A time before 1970 has negative seconds, which would wrap to a huge number in the unsigned
  // cast, so it stays 0.
  if (facts.st_mtim.tv_sec >= 0)
    out.modified_ns = static_cast<std::uint64_t>(facts.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(facts.st_mtim.tv_nsec);
  return out;
}

// A body read from the file with its Content-MD5.
struct Body {
  std::string bytes;
  std::string md5;
};

// Exactly `length` bytes at `offset`, hashed piece by piece as they come in, while each piece is
// still in the processor's cache; a file that got shorter is a failure.
std::expected<Body, BucketError> read_range(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
  // Upper bound for one read and one hash step. A range of 2.5 MiB is taken as 1 MiB, 1 MiB and
  // 0.5 MiB when no read comes up short.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(BucketError::local_file(system_text(errno)));
  // The buffer has its full size from the start, so pread writes straight into it and no piece is
  // copied or reallocated. With a length of 0 the loop is skipped and the digest is that of no
  // bytes.
  Body body{.bytes = std::string(static_cast<std::size_t>(length), '\0'), .md5 = {}};
  ContentMd5 digest;
  std::size_t done = 0;
  std::size_t hashed = 0;
  while (done < body.bytes.size()) {
    const std::size_t asked = std::min(kPiece, body.bytes.size() - done);
    // pread takes its own offset and may return less than asked. The loop then asks again from
    // `done`, so a short read is no failure.
    const ssize_t got = ::pread(fd, body.bytes.data() + done, asked, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      // errno is saved before close, which may overwrite it. A result of 0 means end of file and
      // sets no errno, so 0 stands for that case below.
      const int number = got < 0 ? errno : 0;
      ::close(fd);
      return std::unexpected(
          BucketError::local_file(number != 0 ? system_text(number) : "the file got shorter while it was sent"));
    }
    done += static_cast<std::size_t>(got);
    // Hashes only the bytes this read added, from `hashed` up to `done`. The digest depends on
    // order, so each byte must be fed once and in sequence.
    digest.update(std::string_view(body.bytes).substr(hashed, done - hashed));
    hashed = done;
  }
  ::close(fd);
  body.md5 = digest.finish();
  return body;
}

// Runs `work` on the client's blocking pool and resumes the awaiting coroutine with its result.
// The callers capture paths and states by value, or share them, so the work does not lean on
// references to locals.
template <class T> asio::awaitable<T> blocking(const BucketClient& client, std::move_only_function<T()> work) {
  return on_blocking_pool<T>(client.runtime(), std::move(work));
}

// Part numbers start at 1 and all parts but the last are full. With size 20 and part 8, parts 1
// and 2 are 8 bytes and part 3 is min(8, 20 - 16) = 4. `number` must be within 1 and the part
// count, otherwise the unsigned subtractions wrap.
std::uint64_t part_length(std::uint64_t number, std::uint64_t size, std::uint64_t part) {
  const std::uint64_t start = (number - 1) * part;
  return std::min(part, size - start);
}

// One page of the bucket's part listing. `parts` and `sizes` run in parallel: the same index
// describes the same part.
struct ListedParts {
  std::vector<DonePart> parts;
  std::vector<std::uint64_t> sizes;
  bool truncated = false;
  std::optional<std::string> next_marker;
};

// Returns nullopt when the body is not a part listing or a part has an unreadable number or size,
// so that a damaged answer is not mistaken for a bucket holding fewer parts.
std::optional<ListedParts> parse_parts(const std::string& body) {
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
    return std::nullopt;
  const pugi::xml_node result = document.child("ListPartsResult");
  if (!result)
    return std::nullopt;
  ListedParts listed;
  for (const pugi::xml_node part : result.children("Part")) {
    const std::string_view number = part.child_value("PartNumber");
    const std::string_view size = part.child_value("Size");
    // At most 19 digits are accepted because the largest such number, 9999999999999999999, still
    // fits in 64 bits. The stoull calls below therefore cannot throw.
    const auto digits = [](std::string_view text) {
      return !text.empty() && text.size() <= 19 &&
             std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(number) || !digits(size))
      return std::nullopt;
    const std::uint64_t n = std::stoull(std::string(number));
    // Must come before the cast to 16 bits, which would turn 65537 into 1. Such a part is skipped,
    // and the rest of the page still counts.
    if (n == 0 || n > kMaxParts)
      continue;
    listed.parts.push_back(DonePart{static_cast<std::uint16_t>(n), part.child_value("ETag")});
    listed.sizes.push_back(std::stoull(std::string(size)));
  }
  listed.truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  // pugixml returns an empty string, not null, for an absent child, so the first character can be
  // read without a null check.
  if (const char* marker = result.child_value("NextPartNumberMarker"); *marker != '\0')
    listed.next_marker = marker;
  return listed;
}

std::optional<std::string> parse_upload_id(const std::string& body) {
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype))
    return std::nullopt;
  // A missing root yields a null node whose child_value is empty, so a wrong document and an
  // absent id both end in the check below.
  const std::string_view id = document.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty())
    return std::nullopt;
  return std::string(id);
}

// Tab and printable ASCII only. Bytes above 127 fail whether char is signed or not, since they are
// then either negative or larger than 126.
bool printable_etag(std::string_view etag) {
  return std::ranges::all_of(etag, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Leaves the parts in ascending order with one entry per number, as completing a multipart upload
// requires. The stable sort keeps equal numbers in their former order and unique keeps the first,
// so of two entries for part 3 the earlier one in the vector survives.
void sort_parts(std::vector<DonePart>& parts) {
  std::ranges::stable_sort(parts, {}, &DonePart::number);
  const auto repeated = std::ranges::unique(parts, {}, &DonePart::number);
  parts.erase(repeated.begin(), repeated.end());
}

// The calls are made outside the coroutines: g++ 12 cannot keep a braced list of string
// literals across a suspension.
BucketCall list_parts_call(const BucketClient& client, const UploadState& state,
                           const std::optional<std::string>& marker) {
  BucketCall call{.method = "GET", .path = client.object_path(state.key)};
  call.query = {{"uploadId", state.upload_id}};
  if (marker)
    call.query.emplace_back("part-number-marker", *marker);
  return call;
}

BucketCall create_call(const BucketClient& client, const std::string& key) {
  BucketCall call{.method = "POST", .path = client.object_path(key)};
  call.query = {{"uploads", ""}};
  return call;
}

// Expects `state.parts` to be sorted and complete, which upload_parts sees to before it gets here.
BucketCall complete_call(const BucketClient& client, const UploadState& state) {
  BucketCall call{.method = "POST", .path = client.object_path(state.key)};
  call.query = {{"uploadId", state.upload_id}};
  call.body = completion_body(state.parts);
  call.time_limit = kBodyTime;
  return call;
}

// A PUT of the body with its Content-MD5 signed in; a part when `part` is set.
BucketCall put_call(const BucketClient& client, const std::string& key, Body body,
                    std::optional<std::pair<std::uint64_t, std::string>> part = std::nullopt) {
  BucketCall call{.method = "PUT", .path = client.object_path(key)};
  // The pair holds the part number and the upload id. Without it the same call stores a whole
  // object under the key.
  if (part)
    call.query = {{"partNumber", std::to_string(part->first)}, {"uploadId", part->second}};
  call.headers = {{"content-md5", std::move(body.md5)}};
  call.body = std::move(body.bytes);
  call.time_limit = kBodyTime;
  return call;
}

BucketCall get_call(const BucketClient& client, const std::string& key, std::function<bool(std::string_view)> sink,
                    std::optional<std::uint64_t> cap) {
  BucketCall call{.method = "GET", .path = client.object_path(key)};
  call.time_limit = kDownloadTime;
  call.on_body = std::move(sink);
  call.stream_cap = cap;
  call.slow_ends = true;
  return call;
}

// Path and state are taken by value and moved into the work, so the pool writes a snapshot of its
// own and not the caller's live state.
asio::awaitable<BucketResult<void>> save_state(const BucketClient& client, fs::path path, UploadState state) {
  auto op1 = blocking<std::expected<void, std::string>>(
      client, [path = std::move(path), state = std::move(state)] { return write_upload_state(path, state); });
  auto written = co_await std::move(op1);
  if (!written)
    co_return std::unexpected(BucketError::local_file(written.error()));
  co_return BucketResult<void>{};
}

asio::awaitable<void> drop_state(const BucketClient& client, fs::path path) {
  auto op2 = blocking<bool>(client, [path = std::move(path)] {
    remove_upload_state(path);
    return true;
  });
  co_await std::move(op2);
}

asio::awaitable<void> forget_on(const BucketClient& client, std::optional<std::string> code, fs::path path) {
  auto op3 = blocking<bool>(client, [code = std::move(code), path = std::move(path)] {
    forget_upload_on_code(code, path);
    return true;
  });
  co_await std::move(op3);
}

// The parts the bucket holds of the upload, less those of another size than the plan's. A
// failure keeps its code for the caller.
asio::awaitable<std::expected<std::vector<DonePart>, RequestFailure>>
list_held_parts(const BucketClient& client, const UploadState& state, std::uint64_t count) {
  // Collects across pages. Each round asks for the parts after the previous page's marker, and the
  // first round has none.
  std::vector<DonePart> kept;
  std::optional<std::string> marker;
  for (;;) {
    auto op4 = send_signed_request(client, list_parts_call(client, state, marker));
    auto answer = co_await std::move(op4);
    if (!answer)
      co_return std::unexpected(std::move(answer.error()));
    auto listed = parse_parts(answer->body);
    if (!listed)
      co_return std::unexpected(RequestFailure{BucketError::Unreadable, std::nullopt});
    for (std::size_t i = 0; i < listed->parts.size(); ++i) {
      const std::uint64_t number = listed->parts[i].number;
      // The number is checked first because part_length needs it in range. In a plan of size 20
      // and part 8, a held part 3 counts only with 4 bytes; any other size is left out and the
      // part is sent again.
      if (number <= count && listed->sizes[i] == part_length(number, state.size, state.part_size))
        kept.push_back(std::move(listed->parts[i]));
    }
    // A marker equal to the one just sent would fetch the same page for ever, so it ends the
    // listing, as does a truncated page without a marker.
    if (!listed->truncated || !listed->next_marker || listed->next_marker == marker)
      break;
    marker = std::move(listed->next_marker);
  }
  co_return kept;
}

// Takes the plan with an empty id and gives it back with the id the bucket assigned and no parts.
// Nothing is written to disk here; the caller saves the state.
asio::awaitable<BucketResult<UploadState>> start_upload(const BucketClient& client, UploadState fresh) {
  auto op5 = send_signed_request(client, create_call(client, fresh.key));
  auto answer = co_await std::move(op5);
  if (!answer)
    co_return std::unexpected(answer.error().error);
  auto id = parse_upload_id(answer->body);
  if (!id)
    co_return std::unexpected(BucketError::Unreadable);
  fresh.upload_id = std::move(*id);
  fresh.parts.clear();
  co_return fresh;
}

asio::awaitable<BucketResult<void>> complete_upload(const BucketClient& client, const UploadState& state,
                                                    const fs::path& state_path) {
  auto op6 = send_signed_request(client, complete_call(client, state));
  auto answer = co_await std::move(op6);
  if (!answer) {
    // The error code decides in forget_upload_on_code what becomes of the state file, so it is
    // passed on even when it is absent.
    auto op7 = forget_on(client, answer.error().code, state_path);
    co_await std::move(op7);
    co_return std::unexpected(answer.error().error);
  }
  // The bucket may answer 200 and still report a failure in the body.
  if (auto code = parse_s3_error(answer->body)) {
    // The status was 200 and tells nothing, so the error is derived from the code in the body,
    // with a plain 500 for codes not named here.
    BucketError error = BucketError::refused(500);
    if (*code == "NoSuchBucket")
      error = BucketError::NoSuchBucket;
    else if (*code == "InvalidAccessKeyId" || *code == "SignatureDoesNotMatch")
      error = BucketError::WrongKeys;
    auto op8 = forget_on(client, std::move(code), state_path);
    co_await std::move(op8);
    co_return std::unexpected(error);
  }
  // Only now is the record no longer needed. Dropped any earlier, a failed completion would leave
  // no upload id to resume or abort with.
  auto op9 = drop_state(client, state_path);
  co_await std::move(op9);
  co_return BucketResult<void>{};
}

// Parts go one after another, so an upload holds one part's body in memory at a time.
constexpr std::size_t kPartsInFlight = 1;

// The number travels with the answer because the receiver otherwise could not tell which part it
// belongs to.
struct PartAnswer {
  std::uint64_t number = 0;
  std::expected<StorageResponse, RequestFailure> answer;
};

// The answers of the parts on their way, in the order they come; they come on any io thread.
class PartAnswers {
public:
  explicit PartAnswers(io::Runtime::IoExecutor executor) : executor_(executor) {}

  // Hands the answer to a waiting next() or queues it when nobody waits, so it does not matter
  // which of the two comes first.
  void put(PartAnswer answer) {
    std::unique_lock lock(mutex_);
    if (!waiting_) {
      ready_.push_back(std::move(answer));
      return;
    }
    auto back = std::move(waiting_);
    // A moved-from move_only_function is in an unspecified state, so it is cleared explicitly;
    // otherwise the test for a waiter above could not be relied on.
    waiting_ = nullptr;
    lock.unlock();
    hand_over(std::move(back), std::move(answer));
  }

  // The next answer; one wait at a time.
  asio::awaitable<PartAnswer> next() {
    // The callback keeps `this`, so the queue must outlive the wait. There is one slot for a
    // waiter, and a second wait would overwrite the first, which would then never resume.
    return await_callback<PartAnswer>([this](std::move_only_function<void(PartAnswer)> back) {
      std::unique_lock lock(mutex_);
      if (ready_.empty()) {
        waiting_ = std::move(back);
        return;
      }
      PartAnswer answer = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      hand_over(std::move(back), std::move(answer));
    });
  }

private:
  // Always posted: never inside the wait that asks for it, and once the finished request, body
  // and all, is gone, before the next part is read.
  void hand_over(std::move_only_function<void(PartAnswer)> back, PartAnswer answer) {
    // The lambda is mutable because the answer is moved out of its capture when it runs.
    asio::post(executor_, [back = std::move(back), answer = std::move(answer)]() mutable { back(std::move(answer)); });
  }

  io::Runtime::IoExecutor executor_;
  std::mutex mutex_;
  std::deque<PartAnswer> ready_;                      // guarded by mutex_
  std::move_only_function<void(PartAnswer)> waiting_; // guarded by mutex_
};

asio::awaitable<BucketResult<void>> upload_parts(const BucketClient& client, std::string key, fs::path file,
                                                 fs::path state_path, FileFacts facts) {
  const std::uint64_t part = client.part_size();
  // Rounds up: size 20 with part 8 gives (20 + 7) / 8 = 3 parts.
  const std::uint64_t count = (facts.size + part - 1) / part;
  UploadState fresh{.version = 1,
                    .endpoint = client.endpoint(),
                    .bucket = client.bucket(),
                    .key = key,
                    .size = facts.size,
                    .modified_ns = facts.modified_ns,
                    .part_size = part,
                    .upload_id = {},
                    .parts = {}};
  auto op10 = blocking<std::optional<UploadState>>(client, [state_path] { return read_upload_state(state_path); });
  const auto stored = co_await std::move(op10);
  std::optional<UploadState> state;
  if (stored) {
    // The id and parts are copied over from the stored state so that the comparison covers only
    // the plan: endpoint, bucket, key, size, modification time, part size and version. A file
    // modified since then differs in modified_ns, and its old parts are not mixed with new ones.
    UploadState same = fresh;
    same.upload_id = stored->upload_id;
    same.parts = stored->parts;
    if (same == *stored) {
      state = *stored;
    } else {
      // Only an upload in this client's own bucket can be aborted through it. The result is
      // ignored, as a failed abort should not stop the new upload.
      if (stored->endpoint == client.endpoint() && stored->bucket == client.bucket()) {
        auto op11 = abort_bucket_upload(client, stored->key, stored->upload_id);
        (void)co_await std::move(op11);
      }
      auto op12 = drop_state(client, state_path);
      co_await std::move(op12);
    }
  }
  // Settles what a resumed upload already has. The bucket's list replaces the recorded parts; an
  // upload the bucket does not know is started anew; an unreadable list leaves the recorded parts
  // in force; any other failure ends the call with the state file still in place.
  if (state) {
    auto op13 = list_held_parts(client, *state, count);
    auto held = co_await std::move(op13);
    if (held) {
      state->parts = std::move(*held);
    } else if (held.error().code == "NoSuchUpload") {
      auto op14 = drop_state(client, state_path);
      co_await std::move(op14);
      state.reset();
    } else if (held.error().error != BucketError::Unreadable) {
      co_return std::unexpected(held.error().error);
    }
  }
  if (!state) {
    auto op15 = start_upload(client, fresh);
    auto started = co_await std::move(op15);
    if (!started)
      co_return std::unexpected(started.error());
    state = std::move(*started);
  }
  sort_parts(state->parts);
  // Saved before the first part is sent, so that the upload id is on disk by the time the bucket
  // holds anything under it.
  auto op16 = save_state(client, state_path, *state);
  if (auto saved = co_await std::move(op16); !saved)
    co_return saved;

  // Each part is read and hashed in one pass on the blocking pool, so the io threads only send.
  const auto missing_after = [&state, count](std::uint64_t number) -> std::optional<std::uint64_t> {
    // With 5 parts of which 1, 2 and 4 are held, 0 leads to 3, 3 leads to 5, and 5 leads to
    // nothing. The search only moves forward, so a part already on its way, though not yet in the
    // list, is not picked twice.
    for (std::uint64_t next = number + 1; next <= count; ++next)
      if (std::ranges::none_of(state->parts, [next](const DonePart& done) { return done.number == next; }))
        return next;
    return std::nullopt;
  };
  const auto read_part = [&client, &file, size = facts.size, part](std::uint64_t number) {
    return blocking<std::expected<Body, BucketError>>(client, [file, number, size, part] {
      return read_range(file, (number - 1) * part, part_length(number, size, part));
    });
  };
  // Shared with the completion handlers of the spawned requests, which each hold a copy while they
  // run.
  auto answers = std::make_shared<PartAnswers>(client.runtime().io_executor());
  std::size_t in_flight = 0;
  // The first failure; no part is started after it, and those on their way are waited for.
  std::optional<RequestFailure> failure;
  // Empty when the bucket already holds every part; the loop then ends at once and only the
  // completion is left.
  std::optional<std::uint64_t> next = missing_after(0);
  bool unsaved = false;
  for (;;) {
    // The state names every part the bucket holds before the next one starts, so that a program
    // stopped at any moment resumes without sending a stored part again.
    if (unsaved) {
      // Runs before the exit check below, so the last part is recorded too before the upload is
      // completed.
      unsaved = false;
      auto op19 = save_state(client, state_path, *state);
      if (auto saved = co_await std::move(op19); !saved && !failure)
        failure = RequestFailure{saved.error(), std::nullopt};
    }
    while (!failure && next && in_flight < kPartsInFlight) {
      auto op17 = read_part(*next);
      auto body = co_await std::move(op17);
      if (!body) {
        failure = RequestFailure{body.error(), std::nullopt};
        break;
      }
      // The spawned request refers to `client`, which is one reason the loop does not end while a
      // part is in flight.
      asio::co_spawn(
          client.runtime().io_executor(),
          send_signed_request(client, put_call(client, key, std::move(*body), std::make_pair(*next, state->upload_id))),
          [answers, number = *next](std::exception_ptr thrown, std::expected<StorageResponse, RequestFailure> answer) {
            // An exception is turned into an answer because each started part must deliver one;
            // without it the wait on next() would not end.
            if (thrown)
              answer = std::unexpected(RequestFailure{BucketError::Offline, std::nullopt});
            answers->put(PartAnswer{number, std::move(answer)});
          });
      ++in_flight;
      next = missing_after(*next);
    }
    // Reached with nothing in flight only after a failure or when no part is missing.
    if (in_flight == 0)
      break;
    auto op20 = answers->next();
    PartAnswer done = co_await std::move(op20);
    --in_flight;
    if (!done.answer) {
      if (!failure)
        failure = std::move(done.answer.error());
      continue;
    }
    // The ETag is needed to complete the upload, so a part without a usable one cannot be counted
    // as stored.
    if (!done.answer->etag || !printable_etag(*done.answer->etag)) {
      if (!failure)
        failure = RequestFailure{BucketError::Unreadable, std::nullopt};
      continue;
    }
    // Kept also after another part failed: the bucket holds it, and the state says so.
    state->parts.push_back(DonePart{static_cast<std::uint16_t>(done.number), *done.answer->etag});
    sort_parts(state->parts);
    unsaved = true;
  }
  if (failure) {
    // A local failure carries no code, while one from the bucket may show that the recorded upload
    // is gone.
    auto op21 = forget_on(client, failure->code, state_path);
    co_await std::move(op21);
    co_return std::unexpected(failure->error);
  }
  auto op22 = complete_upload(client, *state, state_path);
  co_return co_await std::move(op22);
}

asio::awaitable<BucketResult<void>> put_body(const BucketClient& client, std::string key, Body body) {
  auto op23 = send_signed_request(client, put_call(client, key, std::move(body)));
  auto answer = co_await std::move(op23);
  if (!answer)
    co_return std::unexpected(answer.error().error);
  co_return BucketResult<void>{};
}

} // namespace

asio::awaitable<BucketResult<void>> put_bucket_object(const BucketClient& client, std::string key, std::string bytes) {
  // Hashed in a statement of its own, before `bytes` is moved into the body. This function is no
  // coroutine, so the hashing takes place during the call and not when the result is awaited.
  std::string md5 = content_md5(bytes);
  return put_body(client, std::move(key), Body{.bytes = std::move(bytes), .md5 = std::move(md5)});
}

asio::awaitable<BucketResult<void>> upload_object(const BucketClient& client, std::string name, fs::path file,
                                                  fs::path state) {
  auto op23 = check_bucket_endpoint(client);
  if (auto allowed = co_await std::move(op23); !allowed)
    co_return allowed;
  auto op24 = blocking<std::expected<FileFacts, BucketError>>(client, [file] { return file_facts(file); });
  const auto facts = co_await std::move(op24);
  if (!facts)
    co_return std::unexpected(facts.error());
  std::string key = client.prefix() + name;
  // A file of exactly one part size still goes in one PUT, and so does an empty one.
  if (facts->size <= client.part_size()) {
    // A state file here stems from a time when the file was larger. Its upload is aborted first,
    // and a failure of that does not hold up the PUT.
    auto op25 = blocking<bool>(client, [state] { return read_upload_state(state).has_value(); });
    const bool recorded = co_await std::move(op25);
    if (recorded) {
      auto op26 = abort_recorded_upload(client, state);
      (void)co_await std::move(op26);
    }
    auto op27 = blocking<std::expected<Body, BucketError>>(
        client, [file, size = facts->size] { return read_range(file, 0, size); });
    auto body = co_await std::move(op27);
    if (!body)
      co_return std::unexpected(body.error());
    auto op28 = put_body(client, std::move(key), std::move(*body));
    co_return co_await std::move(op28);
  }
  const std::uint64_t count = (facts->size + client.part_size() - 1) / client.part_size();
  // Checked before anything is sent. With parts of 8 MiB the limit is 80000 MiB, or 78.125 GiB. It
  // also keeps part numbers within the 16 bits of DonePart.
  if (count > kMaxParts)
    co_return std::unexpected(BucketError::local_file("the file is too large for one upload"));
  auto op29 = upload_parts(client, std::move(key), std::move(file), std::move(state), *facts);
  co_return co_await std::move(op29);
}

asio::awaitable<BucketResult<void>> abort_recorded_upload(const BucketClient& client, fs::path state_path) {
  auto op30 = blocking<std::optional<UploadState>>(client, [state_path] { return read_upload_state(state_path); });
  const auto state = co_await std::move(op30);
  // With no readable state, or one for another endpoint or bucket, there is nothing this client
  // can abort, so the file is dropped and the call succeeds without a request.
  if (!state || state->endpoint != client.endpoint() || state->bucket != client.bucket()) {
    auto op31 = drop_state(client, state_path);
    co_await std::move(op31);
    co_return BucketResult<void>{};
  }
  auto op32 = check_bucket_endpoint(client);
  if (auto allowed = co_await std::move(op32); !allowed)
    co_return allowed;
  auto op33 = abort_bucket_upload(client, state->key, state->upload_id);
  auto aborted = co_await std::move(op33);
  // An upload the bucket no longer knows counts as aborted. After any other failure the state file
  // stays, so the abort can be tried again.
  if (!aborted && aborted.error().code != "NoSuchUpload")
    co_return std::unexpected(aborted.error().error);
  auto op34 = drop_state(client, state_path);
  co_await std::move(op34);
  co_return BucketResult<void>{};
}

asio::awaitable<BucketResult<void>> download_bucket_object(const BucketClient& client, std::string name,
                                                           fs::path destination,
                                                           std::optional<std::uint64_t> listed_size) {
  auto op35 = check_bucket_endpoint(client);
  if (auto allowed = co_await std::move(op35); !allowed)
    co_return allowed;
  // Made only once the answer's first piece arrives, so that a refused request leaves no file.
  struct Sink {
    fs::path destination;
    std::optional<files::Replacement> file;
    // Tells a disk error apart from a failed request: when set, it is reported in place of the
    // request's own error.
    std::optional<IoError> failed;
  };
  // Shared by the body callback, this coroutine and the jobs on the blocking pool, whichever of
  // them lasts longest.
  auto sink = std::make_shared<Sink>();
  sink->destination = destination;
  // The pieces go straight to the page cache as they arrive; the flush waits for the blocking
  // pool.
  auto take = [sink](std::string_view piece) {
    if (!sink->file) {
      auto made = files::Replacement::create(sink->destination,
                                             files::ReplaceOptions{.temporary = partial_path(sink->destination)});
      if (!made) {
        sink->failed = made.error();
        return false;
      }
      sink->file.emplace(std::move(*made));
    }
    if (auto written = sink->file->write(piece); !written) {
      sink->failed = written.error();
      return false;
    }
    return true;
  };
  auto op36 = send_signed_request(client, get_call(client, client.prefix() + name, std::move(take), listed_size));
  auto answer = co_await std::move(op36);
  if (!answer) {
    auto op37 = blocking<bool>(client, [sink] {
      // Reset explicitly, so that the unfinished file is given up here on the pool and before the
      // error is returned, and not whenever the last holder of the sink lets go.
      sink->file.reset();
      return true;
    });
    co_await std::move(op37);
    if (sink->failed)
      co_return std::unexpected(local(*sink->failed));
    co_return std::unexpected(answer.error().error);
  }
  // A connection cut early can look like a normal end: with 1000 bytes announced and 600 received,
  // the file must not be put in place. Without an announced length there is nothing to compare.
  if (answer->content_length && *answer->content_length != answer->received) {
    auto op38 = blocking<bool>(client, [sink] {
      sink->file.reset();
      return true;
    });
    co_await std::move(op38);
    co_return std::unexpected(BucketError::Offline);
  }
  auto op39 = blocking<std::expected<void, IoError>>(client, [sink]() -> std::expected<void, IoError> {
    if (!sink->file) {
      // An empty object: nothing arrived to make the file with.
      auto made = files::Replacement::create(sink->destination,
                                             files::ReplaceOptions{.temporary = partial_path(sink->destination)});
      if (!made)
        return std::unexpected(made.error());
      sink->file.emplace(std::move(*made));
    }
    auto done = sink->file->finish();
    // The result is already in `done`, so the replacement can be released here on the pool,
    // whether finish succeeded or not.
    sink->file.reset();
    return done;
  });
  auto finished = co_await std::move(op39);
  if (!finished)
    co_return std::unexpected(local(finished.error()));
  co_return BucketResult<void>{};
}

} // namespace tessalytack::net::s3
