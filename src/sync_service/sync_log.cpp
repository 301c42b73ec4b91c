#include "sync_service/sync_log.hpp"

#include "base/files.hpp"
#include "url/percent_encode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

namespace tessalytack::sync_service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRingLines = 200;

fs::path rotated_path(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty())
    name = "sync.log";
  return path.parent_path() / (name.string() + ".1");
}

void split_lines(const std::string& text, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last)
      end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto read = files::read(path);
  if (!read)
    return std::nullopt;
  // Bytes that are not UTF-8 read as U+FFFD, as the report shows them.
  std::string text;
  url::append_utf8_repaired(text, *read);
  return text;
}

void append_log_time(std::string& out, UtcClockTime time) {
  using namespace std::chrono;
  const auto seconds_at = floor<seconds>(time);
  const sys_days day = floor<days>(seconds_at);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds_at - day);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count());
}

void append_log_line_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control character: two bytes in UTF-8.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Strings that once held a very long line give their room back rather than keep it for good.
// A place's state: its number shifted left by three, what it holds in the low two bits, and
// the mark for the next round's line in the third.
constexpr std::uint64_t kFree = 0;
constexpr std::uint64_t kFull = 1;
constexpr std::uint64_t kLost = 2;
constexpr std::uint64_t kHolds = 3;
constexpr std::uint64_t kNextLost = 4;
constexpr std::uint64_t place_state(std::uint64_t number, std::uint64_t holds) { return number << 3 | holds; }
constexpr std::uint64_t number_of(std::uint64_t state) { return state >> 3; }
// The writer tells how far it has come after this many places, so as not to take the appenders'
// copy of the count away from them for every line.
constexpr std::uint64_t kPassedEvery = 64;

constexpr std::size_t kKeptRoom = 1'024;
constexpr std::size_t kKeptBatchRoom = 1 << 20;

void empty_for_reuse(std::string& text) {
  if (text.capacity() > kKeptRoom)
    std::string().swap(text);
  else
    text.clear();
}

} // namespace

std::string format_log_time(UtcClockTime time) {
  std::string out;
  append_log_time(out, time);
  return out;
}

std::string short_device_id(const sync::Uuid& device) { return device.text().substr(0, 8); }

std::string log_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_log_line_text(out, text);
  return out;
}

void build_log_line(std::string& out, UtcClockTime time, std::string_view text) {
  out.clear();
  append_log_time(out, time);
  out += ' ';
  append_log_line_text(out, text);
}

std::shared_ptr<SyncLog> SyncLog::create(const fs::path& folder, const Clock& clock, SyncLogOptions options) {
  return std::shared_ptr<SyncLog>(new SyncLog(folder / "sync.log", clock, std::move(options)));
}

SyncLog::SyncLog(fs::path path, const Clock& clock, SyncLogOptions options)
    : path_(std::move(path)), clock_(clock), options_(std::move(options)),
      room_(std::max<std::size_t>(options_.queue_room, 1)), places_(std::make_unique<Place[]>(room_)),
      recent_(std::make_unique<Recent[]>(kRingLines)) {
  for (std::size_t i = 0; i < room_; ++i)
    places_[i].state.store(place_state(i, kFree), std::memory_order_relaxed);
}

SyncLog::~SyncLog() {
  closing_.store(true);
  wake_writer();
  if (writer_.joinable())
    writer_.join();
}

void SyncLog::start_writer() {
  try {
    writer_ = std::thread([this] { run_writer(); });
    pthread_setname_np(writer_.native_handle(), "sync-log");
    running_.store(true);
  } catch (const std::system_error&) {
    // No thread: the lines of this run live only in the ring.
  }
}

void SyncLog::append(UtcClockTime time, std::string_view text) {
  // Built and copied before anything is shared, into strings of this thread that keep their room
  // from one line to the next; the ring and the queue only swap them with strings of their own.
  thread_local std::string line;
  thread_local std::string kept;
  build_log_line(line, time, text);
  kept.assign(line);

  const std::uint64_t number = appended_.fetch_add(1, std::memory_order_relaxed);
  Recent& recent = recent_[number % kRingLines];
  {
    const std::lock_guard lock(recent.lock);
    if (!recent.filled || recent.number < number) {
      recent.line.swap(kept);
      recent.number = number;
      recent.filled = true;
    }
  }

  std::call_once(started_, [this] { start_writer(); });
  if (!running_.load(std::memory_order_relaxed) || closing_.load(std::memory_order_relaxed)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
  } else if (!try_queue(line)) {
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
  // What came back from the ring is the oldest line, and from the queue an emptied string.
  empty_for_reuse(kept);
  empty_for_reuse(line);
}

bool SyncLog::room_left() const {
  const std::uint64_t next = next_number_.load(std::memory_order_relaxed);
  if (next - passed_.load(std::memory_order_relaxed) < room_)
    return true;
  // The writer tells how far it has come only now and then, so the place of the next number
  // decides: free for it, or for a later one when others have drawn it meanwhile, or still at
  // the number a round before while that line waits.
  return number_of(places_[next % room_].state.load(std::memory_order_acquire)) >= next;
}

bool SyncLog::try_queue(std::string& line) {
  if (!room_left())
    return false;
  // Appenders that passed the check together may draw numbers a little past the room: the
  // place of such a number still holds the line a round before, and the line is lost.
  const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
  Place& place = places_[number % room_];
  std::uint64_t state = place.state.load(std::memory_order_acquire);
  for (;;) {
    if (number_of(state) == number) {
      fill(place, line, nullptr);
      return true;
    }
    if (number_of(state) + room_ == number) {
      // Marked on the round before, which the writer turns into "lost" when it passes it; fails
      // only when the writer has just passed it, and then the place is free for this line.
      if (place.state.compare_exchange_weak(state, state | kNextLost, std::memory_order_acq_rel))
        return false;
      continue;
    }
    // Two rounds behind: only with more appenders at once than the queue has room.
    std::this_thread::yield();
    state = place.state.load(std::memory_order_acquire);
  }
}

bool SyncLog::queue_flush(std::shared_ptr<std::promise<void>> reply, std::chrono::steady_clock::time_point deadline) {
  // A flush waits for room, unlike a line; it is rare, so it looks again now and then.
  while (!room_left()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
  Place& place = places_[number % room_];
  std::uint64_t state = place.state.load(std::memory_order_acquire);
  while (number_of(state) != number) {
    // Past the deadline the flush gives its number up as a lost line does, which the writer
    // passes over; it cannot leave it unfilled, or the writer would wait for it for good.
    if (std::chrono::steady_clock::now() >= deadline && number_of(state) + room_ == number) {
      if (place.state.compare_exchange_weak(state, state | kNextLost, std::memory_order_acq_rel))
        return false;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = place.state.load(std::memory_order_acquire);
  }
  std::string none;
  fill(place, none, std::move(reply));
  return true;
}

void SyncLog::fill(Place& place, std::string& line, std::shared_ptr<std::promise<void>> reply) {
  place.line.swap(line);
  place.reply = std::move(reply);
  // The writer tells the lines lost before the first line that got in after them: it compares
  // this count with the one it last told, which costs the append no write to shared memory.
  place.lost_by_then = lost_.load(std::memory_order_relaxed);
  // Free to full, keeping a mark that the next round's appender may be setting at this moment.
  // Sequentially consistent with the writer's "asleep" and its look at this place: either it
  // sees the message or this append sees it asleep.
  static_assert(kFull - kFree == 1);
  place.state.fetch_add(1, std::memory_order_seq_cst);
  if (writer_asleep_.load(std::memory_order_seq_cst))
    wake_writer();
}

void SyncLog::wake_writer() {
  // Waking costs a system call: only the first append that finds the writer asleep pays it.
  if (writer_asleep_.exchange(false, std::memory_order_seq_cst) || closing_.load())
    writer_asleep_.notify_one();
}

void SyncLog::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!running_.load() || closing_.load())
    return;
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  if (queue_flush(std::move(reply), deadline))
    answered.wait_until(deadline);
}

bool SyncLog::message_waiting() const {
  const std::uint64_t state = places_[taken_ % room_].state.load(std::memory_order_seq_cst);
  return number_of(state) == taken_ && (state & kHolds) != kFree;
}

void SyncLog::pass_place(Place& place) {
  std::uint64_t state = place.state.load(std::memory_order_acquire);
  const std::uint64_t next = taken_ + room_;
  // A compare-and-swap, since the appender of the next round may be marking its line lost.
  while (!place.state.compare_exchange_weak(state, place_state(next, (state & kNextLost) != 0 ? kLost : kFree),
                                            std::memory_order_acq_rel)) {
  }
  ++taken_;
  if (taken_ % kPassedEvery == 0)
    passed_.store(taken_, std::memory_order_release);
}

bool SyncLog::wait_for_message() {
  // In a burst the next line comes within microseconds: looking again for a little while spares
  // the appenders the wake-up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    if (message_waiting())
      return true;
    if (closing_.load())
      break;
    ShortLock::pause();
  }
  for (;;) {
    writer_asleep_.store(true, std::memory_order_seq_cst);
    if (message_waiting() || closing_.load()) {
      writer_asleep_.store(false, std::memory_order_relaxed);
      return message_waiting();
    }
    writer_asleep_.wait(true, std::memory_order_seq_cst);
  }
}

void SyncLog::run_writer() {
  std::string batch;
  std::vector<std::shared_ptr<std::promise<void>>> replies;
  for (;;) {
    if (options_.before_batch)
      options_.before_batch();
    if (!message_waiting() && !wait_for_message())
      return;
    batch.clear();
    std::uint64_t lines = 0;
    // What is waiting makes one batch, at most a queue's worth: the lines that come meanwhile wait
    // for the next. Each place is given back as soon as its line is copied out.
    for (std::size_t taken = 0; taken < room_ && message_waiting(); ++taken) {
      Place& place = places_[taken_ % room_];
      const bool lost = (place.state.load(std::memory_order_relaxed) & kHolds) == kLost;
      if (lost) {
        // Counted by its appender; told before the next line that gets in.
      } else if (place.reply) {
        replies.push_back(std::move(place.reply));
        place.reply.reset();
      } else {
        if (place.lost_by_then > lost_told_) {
          append_log_time(batch, clock_.utc_now());
          fmt::format_to(std::back_inserter(batch), " {} lines dropped: the log fell behind\n",
                         place.lost_by_then - lost_told_);
          lost_told_ = place.lost_by_then;
        }
        batch += place.line;
        batch += '\n';
        ++lines;
        empty_for_reuse(place.line);
      }
      pass_place(place);
    }
    passed_.store(taken_, std::memory_order_release);
    if (!batch.empty())
      write_batch(batch, lines);
    if (batch.capacity() > kKeptBatchRoom)
      std::string().swap(batch);
    for (auto& reply : replies)
      reply->set_value();
    replies.clear();
  }
}

void SyncLog::write_batch(std::string_view batch, std::uint64_t lines) {
  const auto give_up = [&] {
    size_known_ = false;
    failed_.fetch_add(lines, std::memory_order_relaxed);
  };
  if (!size_known_) {
    std::error_code error;
    const auto size = fs::file_size(path_, error);
    size_ = error ? 0 : size;
  }
  if (size_ > 0 && size_ + batch.size() > options_.size_limit) {
    std::error_code error;
    fs::rename(path_, rotated_path(path_), error);
    if (error)
      return give_up();
    size_ = 0;
  }
  if (const fs::path folder = path_.parent_path(); !folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      return give_up();
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return give_up();
  std::size_t done = 0;
  while (done < batch.size()) {
    const ssize_t wrote = ::write(fd, batch.data() + done, batch.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      ::close(fd);
      return give_up();
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0)
    return give_up();
  size_known_ = true;
  size_ += batch.size();
  written_.fetch_add(lines, std::memory_order_relaxed);
}

std::vector<std::string> SyncLog::tail(std::size_t count) {
  flush(std::chrono::milliseconds(500));
  const std::optional<std::string> current = read_whole(path_);
  const std::optional<std::string> previous = read_whole(rotated_path(path_));
  std::vector<std::string> lines;
  if (current || previous) {
    if (previous)
      split_lines(*previous, lines);
    if (current)
      split_lines(*current, lines);
  } else {
    std::vector<std::pair<std::uint64_t, std::string>> recent;
    for (std::size_t i = 0; i < kRingLines; ++i) {
      const std::lock_guard lock(recent_[i].lock);
      if (recent_[i].filled)
        recent.emplace_back(recent_[i].number, recent_[i].line);
    }
    std::ranges::sort(recent, {}, &std::pair<std::uint64_t, std::string>::first);
    for (auto& [number, line] : recent)
      lines.push_back(std::move(line));
  }
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

SyncLogCounts SyncLog::counts() const {
  return {.appended = appended_.load(),
          .written = written_.load(),
          .dropped = lost_.load() + refused_.load() + failed_.load()};
}

} // namespace tessalytack::sync_service
