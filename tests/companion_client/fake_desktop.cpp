// A stand-in for the programs the companions start, run under the name it was started by.
// As "systemd-run": notes its arguments, then ends with status 1 (TT_FAKE_SYSTEMD=fail) or runs
// the command after "--" in its place, as a scope does (=scope). Under any other name, the
// desktop program: notes how it was started (arguments, folder, session, standard streams, the
// descriptors it holds from 3 up) in TT_FAKE_RECORD/<name>.<pid>, then, when TT_FAKE_LISTEN_AFTER_MS
// is set, listens on the capture socket after that long, answers one request with TT_FAKE_ANSWER
// and ends with status TT_FAKE_EXIT (with TT_FAKE_HOLD, only once TT_FAKE_RECORD/go exists, and
// then it leaves TT_FAKE_RECORD/ended). It never outlives ten seconds.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name, const char* otherwise = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

std::string link_of(const char* path) {
  std::error_code failed;
  return fs::read_symlink(path, failed).string();
}

std::string held_descriptors() {
  std::string list;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return "?";
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd >= 3 && fd != ::dirfd(folder))
      list += (list.empty() ? "" : " ") + std::to_string(fd);
  }
  ::closedir(folder);
  return list;
}

void record(const std::string& name, int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i)
    text += std::string("arg ") + argv[i] + "\n";
  text += "folder " + fs::current_path().string() + "\n";
  text += std::string("own session ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  for (const char* stream : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"})
    text += "stream " + link_of(stream) + "\n";
  text += "descriptors " + held_descriptors() + "\n";
  const fs::path folder = env("TT_FAKE_RECORD", "/nonexistent");
  const fs::path path = folder / (name + "." + std::to_string(::getpid()));
  {
    std::ofstream out(path.string() + ".tmp");
    out << text;
  }
  fs::rename(path.string() + ".tmp", path);
}

int serve_once() {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(env("TT_FAKE_LISTEN_AFTER_MS").c_str())));
  const fs::path folder = fs::path(env("XDG_RUNTIME_DIR")) / "tessalytack";
  fs::create_directories(folder);
  const fs::path path = folder / (env("TESSALYTACK_PIPE", "capture") + ".sock");
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
    return 3;
  const int connection = ::accept(fd, nullptr, nullptr);
  char byte = 0;
  while (::read(connection, &byte, 1) == 1 && byte != '\n') {
  }
  const std::string answer = env("TT_FAKE_ANSWER", R"({"ok":true})") + "\n";
  (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(connection);
  ::unlink(path.c_str());
  // Held until the test says, so that it knows its own part was over when this one ends.
  const fs::path records = env("TT_FAKE_RECORD", "/nonexistent");
  if (!env("TT_FAKE_HOLD").empty()) {
    while (!fs::exists(records / "go"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(records / "ended");
  }
  return std::atoi(env("TT_FAKE_EXIT", "0").c_str());
}

} // namespace

int main(int argc, char** argv) {
  ::alarm(10);
  const std::string name = fs::path(argv[0]).filename().string();
  record(name, argc, argv);
  if (name == "systemd-run") {
    if (env("TT_FAKE_SYSTEMD") == "scope")
      for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) {
          ::execv(argv[i + 1], argv + i + 1);
          return 127;
        }
    return 1;
  }
  if (env("TT_FAKE_LISTEN_AFTER_MS").empty())
    return 0;
  return serve_once();
}
