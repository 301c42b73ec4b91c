// tessalytack-host: the browser's native-messaging host.
#include "bin/native_messaging/host.hpp"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A browser that closed the port makes the next write fail; the host then ends normally.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tessalytack::native_messaging::run_native_host(arguments, 0, 1);
}
