#include "sync_service/sync_log.hpp"

#include "base/files.hpp"
#include "url/percent_encode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace

std::string format_log_time(UtcClockTime time) {
  using namespace std::chrono;
  const auto seconds_at = floor<seconds>(time);
  const sys_days day = floor<days>(seconds_at);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds_at - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string short_device_id(const sync::Uuid& device) { return device.text().substr(0, 8); }

std::string log_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control character: two bytes in UTF-8.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::shared_ptr<SyncLog> SyncLog::create(const fs::path& folder, const Clock& clock, SyncLogOptions options) {
  return std::shared_ptr<SyncLog>(new SyncLog(folder / "sync.log", clock, std::move(options)));
}

SyncLog::SyncLog(fs::path path, const Clock& clock, SyncLogOptions options)
    : path_(std::move(path)), clock_(clock), options_(std::move(options)) {}

SyncLog::~SyncLog() {
  {
    const std::lock_guard lock(queue_mutex_);
    closing_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable())
    writer_.join();
}

void SyncLog::start_writer() {
  try {
    writer_ = std::thread([this] { run_writer(); });
    pthread_setname_np(writer_.native_handle(), "sync-log");
    running_ = true;
  } catch (const std::system_error&) {
    // No thread: the lines of this run live only in the ring.
    running_ = false;
  }
}

void SyncLog::append(UtcClockTime time, std::string_view text) {
  std::string line = format_log_time(time);
  line += ' ';
  line += log_line_text(text);
  appended_.fetch_add(1, std::memory_order_relaxed);
  // Copied before the lock: the locks are held only to move strings in.
  std::string kept = line;
  {
    const std::lock_guard lock(ring_mutex_);
    if (ring_.size() == kRingLines)
      ring_.pop_front();
    ring_.push_back(std::move(kept));
  }
  bool was_empty = false;
  {
    const std::lock_guard lock(queue_mutex_);
    if (!started_) {
      started_ = true;
      start_writer();
    }
    if (!running_ || closing_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (queue_.size() >= options_.queue_room) {
      ++lost_since_last_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = queue_.empty();
    queue_.push_back(Message{std::move(line), std::exchange(lost_since_last_, 0), nullptr});
  }
  // The writer waits only on an empty queue; waking it for every line would cost a system call each.
  if (was_empty)
    queue_changed_.notify_all();
}

void SyncLog::flush(std::chrono::milliseconds timeout) {
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(queue_mutex_);
    if (!running_ || closing_)
      return;
    // A flush waits for room, unlike a line.
    if (!queue_changed_.wait_until(lock, deadline, [&] { return queue_.size() < options_.queue_room || closing_; }) ||
        closing_)
      return;
    queue_.push_back(Message{{}, 0, std::move(reply)});
  }
  queue_changed_.notify_all();
  answered.wait_until(deadline);
}

void SyncLog::run_writer() {
  for (;;) {
    if (options_.before_batch)
      options_.before_batch();
    std::deque<Message> taken;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty())
        return;
      taken.swap(queue_);
    }
    // Room again for the lines and for a flush waiting for it.
    queue_changed_.notify_all();
    std::string batch;
    std::uint64_t lines = 0;
    std::vector<std::shared_ptr<std::promise<void>>> replies;
    for (Message& message : taken) {
      if (message.reply) {
        replies.push_back(std::move(message.reply));
        continue;
      }
      if (message.lost_before != 0) {
        batch += format_log_time(clock_.utc_now());
        batch += fmt::format(" {} lines dropped: the log fell behind\n", message.lost_before);
      }
      batch += message.line;
      batch += '\n';
      ++lines;
    }
    if (!batch.empty())
      write_batch(batch, lines);
    for (auto& reply : replies)
      reply->set_value();
  }
}

void SyncLog::write_batch(std::string_view batch, std::uint64_t lines) {
  const auto give_up = [&] {
    size_known_ = false;
    dropped_.fetch_add(lines, std::memory_order_relaxed);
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
    const std::lock_guard lock(ring_mutex_);
    lines.assign(ring_.begin(), ring_.end());
  }
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

SyncLogCounts SyncLog::counts() const {
  return {.appended = appended_.load(), .written = written_.load(), .dropped = dropped_.load()};
}

} // namespace tessalytack::sync_service
