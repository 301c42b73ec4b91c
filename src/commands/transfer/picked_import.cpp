/*
 * Opens a chosen file, checks it through its descriptor and turns its bytes into text. A pick
 * empties both slots, runs the dialog and stores the path once the head has been read; a later
 * read takes the path out of the slot before it opens the file again. Size is therefore checked at
 * the pick and again at the read, as the file may change in between. The locks guard the slots and
 * are not held during file reads.
 */
#include "commands/transfer/picked_import.hpp"

#include "base/io_error.hpp"
#include "base/try.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/with_library.hpp"
#include "library_state/open_failure.hpp"
#include "url/percent_encode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalytack::commands {

namespace {

// An open file, closed with the object.
class OpenFile {
public:
  static std::expected<OpenFile, error::CommandError> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(error::error_from_io(IoError::from_errno()));
    // Owned from here on, so the error returns below close the descriptor. They read errno before
    // the destructor's close can change it.
    OpenFile file(fd);
    struct stat about {};
    if (::fstat(fd, &about) != 0)
      return std::unexpected(error::error_from_io(IoError::from_errno()));
    // Opening a directory read-only succeeds on POSIX, so it has to be turned away here.
    if (S_ISDIR(about.st_mode))
      return std::unexpected(error::error_from_io(IoError::from_errno(EISDIR)));
    file.size_ = static_cast<std::uint64_t>(about.st_size);
    return file;
  }
  // The source is left with -1, so its destructor does not close the descriptor the new object now
  // owns.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  std::uint64_t size() const { return size_; }

  // Up to `most` bytes from where the file stands, into a buffer first sized for `expected`.
  std::expected<std::string, error::CommandError> read(std::size_t most, std::size_t expected) {
    std::string bytes(std::min(most, expected), '\0');
    std::size_t got = 0;
    while (got < most) {
      // A full buffer must grow, since a read of zero bytes would look like the end of the file. A
      // 100-byte file with `expected` 101 never gets here: one read gives 100, the next finds the
      // end. If it has grown, 101 becomes 101 * 2 + 4096 = 4298, or `most` if that is less.
      if (got == bytes.size())
        bytes.resize(std::min(most, bytes.size() * 2 + 4096));
      const ssize_t step = ::read(fd_, bytes.data() + got, bytes.size() - got);
      if (step < 0 && errno == EINTR)
        continue;
      if (step < 0)
        return std::unexpected(error::error_from_io(IoError::from_errno()));
      if (step == 0)
        break;
      got += static_cast<std::size_t>(step);
    }
    // Cuts off the zero filling that no read has overwritten.
    bytes.resize(got);
    return bytes;
  }

private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
  // The size when the file was opened; reading may yield more or less.
  std::uint64_t size_ = 0;
};

std::expected<void, error::CommandError> clear(PickedImportFile& picked) {
  {
    auto held = picked.path.lock();
    if (!held)
      return std::unexpected(error::error_from_poisoned_lock(held.error()));
    (*held)->reset();
  }
  auto read = picked.bookmarks.lock();
  if (!read)
    return std::unexpected(error::error_from_poisoned_lock(read.error()));
  (*read)->reset();
  return {};
}

} // namespace

std::string bytes_to_text(std::string_view bytes) {
  if (url::is_valid_utf8(bytes))
    return std::string(bytes);
  std::string text;
  url::append_utf8_repaired(text, bytes);
  return text;
}

std::expected<Json, error::CommandError> remember_picked_import(PickedImportFile& picked,
                                                                const std::filesystem::path& path) {
  const std::string name = library_state::path_text(path.filename());
  OpenFile file = TRY(OpenFile::open(path));
  if (file.size() > kImportFileLimit)
    return Json{{"outcome", "too_big"}, {"name", name}};
  // Cut by bytes, so a character split at the 65,536th byte shows up as U+FFFD at the end of the
  // head.
  const std::string head = TRY(file.read(kImportHeadBytes, kImportHeadBytes));
  // Stored last: a file that is too big or fails to read leaves the slot as it was.
  auto held = picked.path.lock();
  if (!held)
    return std::unexpected(error::error_from_poisoned_lock(held.error()));
  **held = path;
  return Json{{"outcome", "picked"}, {"name", name}, {"bytes", file.size()}, {"head", bytes_to_text(head)}};
}

std::expected<Json, error::CommandError> pick_import_file(const App& app, std::shared_ptr<PickedImportFile> picked) {
  // Done before the dialog, so a cancelled or failed pick leaves no earlier file to import.
  TRY(clear(*picked));
  const auto dialogs = app.states().find<FileDialogs>();
  if (!dialogs)
    return std::unexpected(error::error_from_dialog("no file dialog is available"));
  return run_step([&]() -> std::expected<Json, error::CommandError> {
    const auto chosen = dialogs->choose_file_to_open();
    if (!chosen)
      return std::unexpected(error::error_from_dialog(chosen.error()));
    if (!*chosen)
      return Json{{"outcome", "cancelled"}};
    return remember_picked_import(*picked, **chosen);
  });
}

std::expected<std::optional<std::string>, error::CommandError> read_picked_text(PickedImportFile& picked,
                                                                                std::uint64_t cap) {
  std::optional<std::filesystem::path> path;
  {
    auto held = picked.path.lock();
    if (!held)
      return std::unexpected(error::error_from_poisoned_lock(held.error()));
    // Taking and emptying under one lock means that of two reads at once, one gets the path and
    // the other finds none.
    path = std::exchange(**held, std::nullopt);
  }
  if (!path)
    return std::unexpected(error::invalid_request_error("No file is picked"));
  // The page can lower the limit but not raise it: a cap of 1,000,000 stands, one of 500,000,000
  // becomes 268,435,456.
  const std::uint64_t limit = std::min(cap, kImportFileLimit);
  return run_step([&]() -> std::expected<std::optional<std::string>, error::CommandError> {
    OpenFile file = TRY(OpenFile::open(*path));
    if (file.size() > limit)
      return std::nullopt;
    // One byte past the limit tells a file that grew meanwhile.
    std::string bytes = TRY(file.read(static_cast<std::size_t>(limit + 1), static_cast<std::size_t>(file.size() + 1)));
    // With a limit of 100, a file of 100 bytes that grows to 150 is read up to 101 bytes and
    // refused here.
    if (bytes.size() > limit)
      return std::nullopt;
    // Checked here first so that valid text is moved out; bytes_to_text would copy the whole file.
    if (url::is_valid_utf8(bytes))
      return std::optional<std::string>(std::move(bytes));
    return bytes_to_text(bytes);
  });
}

std::expected<Json, error::CommandError> read_picked_import(std::shared_ptr<PickedImportFile> picked,
                                                            std::uint64_t cap) {
  std::optional<std::string> text = TRY(read_picked_text(*picked, cap));
  if (!text)
    return Json{{"outcome", "too_big"}};
  return Json{{"outcome", "read"}, {"text", std::move(*text)}};
}

std::expected<void, error::CommandError> forget_picked_import(std::shared_ptr<PickedImportFile> picked) {
  return clear(*picked);
}

} // namespace tessalytack::commands
