// The picture cache's listing and its sweep. The sweep meets tens of thousands of files, so it
// works on the open subfolders (readdir, fstatat, unlinkat) without a path or a record per file,
// two subfolders at a time.
#include "db/sha256_hex.hpp"
#include "pictures/picture_cache.hpp"
#include "pictures/picture_cache_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tessalytack::pictures {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

struct Subfolder {
  int fd;
  const char* name;
};

// The open top folder and the names of its entries that may be subfolders (one reached through
// a link included); no folder when it cannot be read.
struct TopFolder {
  Listing listing;
  std::vector<std::string> subfolders;
};

TopFolder read_top_folder(const fs::path& folder) {
  TopFolder top{Listing(::opendir(folder.c_str())), {}};
  if (!top.listing) {
    return top;
  }
  while (const dirent* sub = ::readdir(top.listing.get())) {
    if (!is_dot(sub->d_name) && (sub->d_type == DT_DIR || sub->d_type == DT_LNK || sub->d_type == DT_UNKNOWN)) {
      top.subfolders.emplace_back(sub->d_name);
    }
  }
  return top;
}

// Calls each(subfolder, entry) for the entries of the subfolder `name` of the open folder `top`
// that may be regular files, then finish(subfolder) while the subfolder is still open. An
// unreadable subfolder is skipped.
template <class Each, class Finish>
void walk_subfolder(int top, const std::string& name, Each&& each, Finish&& finish) {
  const int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const Listing inside(::fdopendir(fd));
  if (!inside) {
    ::close(fd);
    return;
  }
  const Subfolder here{fd, name.c_str()};
  while (const dirent* entry = ::readdir(inside.get())) {
    if (!is_dot(entry->d_name) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
      each(here, *entry);
    }
  }
  finish(here);
}

// The entry's own facts (a link is not followed), when it is a regular file.
bool regular_file(int folder, const char* name, struct stat& facts) {
  return ::fstatat(folder, name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(facts.st_mode);
}

MissReason marker_reason_at(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return MissReason::Plain;
  }
  std::array<char, 8> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return miss_reason_of(std::string_view(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
}

std::int64_t nanoseconds_of(const std::timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The keys of the referenced addresses, looked up by the name's view of a key.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// A file that may stay: only the size cap can still remove it. Cache file names are short, so
// the name lives inside the record.
struct KeptFile {
  std::int64_t modified;
  std::uint64_t size;
  std::size_t subfolder;
  std::array<char, 80> name;
};

// The files of one subfolder to delete, removed in one go once its listing is through.
class Doomed {
public:
  void add(std::string_view name, std::uint64_t size) {
    entries_.push_back({names_.size(), size});
    names_.append(name);
    names_.push_back('\0');
  }
  void remove_all(int folder, SweepReport& report) {
    for (const auto& [offset, size] : entries_) {
      if (::unlinkat(folder, names_.c_str() + offset, 0) == 0) {
        ++report.files;
        report.bytes += size;
      }
    }
    entries_.clear();
    names_.clear();
  }

private:
  std::vector<std::pair<std::size_t, std::uint64_t>> entries_;
  std::string names_;
};

} // namespace

std::vector<PictureFile> list_picture_files(const fs::path& folder) {
  std::vector<PictureFile> out;
  const TopFolder top = read_top_folder(folder);
  for (const std::string& name : top.subfolders) {
    walk_subfolder(
        ::dirfd(top.listing.get()), name,
        [&](const Subfolder& sub, const dirent& entry) {
          struct stat facts {};
          if (!regular_file(sub.fd, entry.d_name, facts)) {
            return;
          }
          const auto modified = std::chrono::file_clock::from_sys(
              PictureClock::time_point(std::chrono::duration_cast<PictureClock::duration>(
                  std::chrono::nanoseconds(nanoseconds_of(facts.st_mtim)))));
          out.push_back({folder / sub.name / entry.d_name, entry.d_name,
                         std::chrono::time_point_cast<fs::file_time_type::duration>(modified),
                         static_cast<std::uint64_t>(facts.st_size)});
        },
        [](const Subfolder&) {});
  }
  return out;
}

namespace {

// What one sweeper found and removed in its share of the subfolders.
struct SweepShare {
  SweepReport report;
  std::vector<KeptFile> kept;
  std::uint64_t total = 0;
};

// The caller and one more thread: deleting is most of a sweep's time and runs as well in two
// subfolders at once, so each takes the next subfolder until none is left.
constexpr std::size_t sweepers = 2;

} // namespace

std::optional<SweepReport> PictureCache::sweep(PictureClock::time_point now, std::stop_token stop) {
  if (!feeds_) {
    return std::nullopt;
  }
  // The addresses in use are read before any file is looked at: a database failure must leave
  // every file in place.
  const auto addresses = addresses_in_use();
  if (!addresses) {
    return std::nullopt;
  }
  if (stop.stop_requested()) {
    return SweepReport{};
  }
  KeySet referenced;
  referenced.reserve(addresses->size());
  for (const std::string& address : *addresses) {
    referenced.insert(picture_key(address));
  }

  const TopFolder top = read_top_folder(folder_);
  if (!top.listing) {
    return SweepReport{};
  }
  const int top_fd = ::dirfd(top.listing.get());
  std::atomic<std::size_t> next = 0;
  const auto sweep_share = [&](SweepShare& share) {
    Doomed doomed;
    for (std::size_t index = next++; index < top.subfolders.size() && !stop.stop_requested(); index = next++) {
      walk_subfolder(
          top_fd, top.subfolders[index],
          [&](const Subfolder& sub, const dirent& entry) {
            const std::string_view name(entry.d_name);
            const bool partial = name.find(picture_partial_infix) != std::string_view::npos;
            const auto parsed = partial ? std::nullopt : picture_file_name_parts(name);
            // Names that are not the cache's are left alone and do not count toward the cap.
            struct stat facts {};
            if ((!partial && !parsed) || !regular_file(sub.fd, entry.d_name, facts)) {
              return;
            }
            const auto size = static_cast<std::uint64_t>(facts.st_size);
            const auto age = age_since(facts.st_mtim, now);
            const bool old = age > picture_day;
            if (partial) {
              if (old) {
                doomed.add(name, size);
              }
              return;
            }
            // No marker lives less than a day or more than a week: only between the two does its
            // content decide.
            if (parsed->ending.ends_with("miss") &&
                (age > picture_week || (old && age > marker_life(marker_reason_at(sub.fd, entry.d_name))))) {
              doomed.add(name, size);
              return;
            }
            if (old && !referenced.contains(parsed->key)) {
              doomed.add(name, size);
              return;
            }
            KeptFile& file = share.kept.emplace_back(nanoseconds_of(facts.st_mtim), size, index);
            std::memcpy(file.name.data(), name.data(), name.size());
            file.name[name.size()] = '\0';
            share.total += size;
          },
          [&](const Subfolder& sub) { doomed.remove_all(sub.fd, share.report); });
    }
  };
  std::array<SweepShare, sweepers> shares;
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < sweepers; ++i) {
    try {
      helpers.emplace_back(sweep_share, std::ref(shares[i]));
    } catch (const std::system_error&) {
      // Without a thread to spare, this one sweeps the rest.
    }
  }
  sweep_share(shares[0]);
  for (std::thread& helper : helpers) {
    helper.join();
  }

  SweepReport report;
  std::vector<KeptFile> kept;
  std::uint64_t total = 0;
  for (SweepShare& share : shares) {
    report.files += share.report.files;
    report.bytes += share.report.bytes;
    total += share.total;
    kept.insert(kept.end(), share.kept.begin(), share.kept.end());
  }
  if (total > picture_cache_size_cap) {
    std::ranges::sort(kept, {}, &KeptFile::modified);
    for (const KeptFile& file : kept) {
      if (total < picture_cache_size_goal || stop.stop_requested()) {
        break;
      }
      if (::unlinkat(top_fd, (top.subfolders[file.subfolder] + '/' + file.name.data()).c_str(), 0) == 0) {
        ++report.files;
        report.bytes += file.size;
      }
      total -= std::min(total, file.size);
    }
  }
  return report;
}

} // namespace tessalytack::pictures
