// tessalytack-mcp: the MCP server for AI assistants, over standard input and output. Standard
// output carries MCP messages only.
#include "bin/mcp_server/hand_over.hpp"
#include "bin/mcp_server/session.hpp"

#include <csignal>
#include <cstdio>
#include <system_error>

int main() {
  // Before the broken-pipe signal is ignored: the program served in this one's place starts with
  // the dispositions this one was given.
  if (const auto status = tessalytack::mcp_server::hand_over())
    return *status;
  // A client that went away makes the next write fail, which ends the session.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return tessalytack::mcp_server::serve_session(0, 1);
  } catch (const std::system_error&) {
    // Only the session's threads can fail to start; nothing has been served then.
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
}
