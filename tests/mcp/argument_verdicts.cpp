// For the schema check: writes every tool's argument schema and, for each case of the table given
// as a file, whether the desktop program's argument reading accepts it and its refusal text.
#include "mcp/tool_arguments.hpp"
#include "mcp_tools/tool_schemas.hpp"
#include "mcp_tools/tool_table.hpp"
#include "records/json_document.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  using namespace tessalytack;
  if (argc != 2) {
    std::cerr << "usage: argument_verdicts CASES.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = records::Document::parse(text.str());
  if (!cases || !cases->root().is_array()) {
    std::cerr << argv[1] << ": not a list of cases\n";
    return 2;
  }
  records::Json out = records::Json::object();
  out["schemas"] = records::Json::object();
  for (const mcp_tools::McpTool& tool : mcp_tools::kMcpTools)
    out["schemas"][std::string(tool.name)] = mcp_tools::tool_input_schema(tool.name);
  out["verdicts"] = records::Json::array();
  for (const records::Json& each : cases->root()) {
    const auto read = mcp::read_tool_arguments(each.at("tool").get<std::string>(), each.at("arguments"));
    out["verdicts"].push_back(read ? records::Json{{"accepted", true}}
                                   : records::Json{{"accepted", false}, {"message", read.error()}});
  }
  std::cout << records::compact_json(out) << "\n";
  return 0;
}
