// tessalytack-mcp: the MCP server for AI assistants, over standard input and output.
#include "base/diag.hpp"

int main() {
  tessalytack::diag("Tessaly Tack: the MCP server is not built yet");
  return 1;
}
