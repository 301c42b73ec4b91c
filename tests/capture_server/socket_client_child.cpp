// A client of the capture socket for the server suite, run as another user: connects to the path
// given first, writes the line given second, reads until the server closes and prints how many
// bytes it read. Exit status 2 when it cannot connect.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3)
    return 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  const std::string line = std::string(argv[2]) + "\n";
  // The server may close before taking the line; what counts is what comes back.
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    total += static_cast<std::size_t>(got);
  }
  std::printf("%zu\n", total);
  return 0;
}
