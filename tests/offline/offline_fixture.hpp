// A real library file with its offline root beside it, for the offline-copy store, saving and
// reading back.
#pragma once

#include "library/model_fixture.hpp"
#include "offline/offline_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace tessalytack::offline {

namespace fs = std::filesystem;

// Makes a folder refuse every change of its entries, also to root (through the immutable flag
// where the process is root); `undo` puts it back. False when this system does not allow it.
inline bool set_unchangeable(const fs::path& folder, bool on) {
  if (::geteuid() != 0) {
    std::error_code error;
    fs::permissions(folder, on ? fs::perms(0555) : fs::perms(0755), error);
    return !error;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

class OfflineTest : public library::ModelTest {
protected:
  fs::path root() const { return dir_ / "offline"; }
  fs::path folder(std::int64_t id) const { return root() / std::to_string(id); }

  std::set<std::string> entries(const fs::path& at) const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(at, error))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::set<std::string> root_entries() const { return entries(root()); }

  // A staged copy holding a page with `text` and one image file.
  StagedCopy staged(std::int64_t id, const std::string& text) {
    auto copy = StagedCopy::create(root(), id);
    EXPECT_TRUE(copy);
    tessalytack::testing::write_file(*copy->folder() / "article.html", text);
    tessalytack::testing::write_file(*copy->folder() / "article.json", R"({"url": "https://example.com/a"})");
    tessalytack::testing::write_file(*copy->folder() / "images" / "01.png", "png");
    copy->bytes = static_cast<std::int64_t>(text.size());
    copy->images = 1;
    return std::move(*copy);
  }

  static records::OfflineArticle article(std::string url = "https://example.com/a", std::int64_t words = 12) {
    return records::OfflineArticle{.url = std::move(url), .title = "A title", .html = "<p>a</p>", .words = words};
  }
};

} // namespace tessalytack::offline
