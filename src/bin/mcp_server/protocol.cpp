/*
 * Builds the JSON-RPC envelopes and the "initialize" result, and decides what a protocol revision
 * permits. It keeps no state, so the caller must hold on to the negotiated revision and pass it in
 * again. Ordered JSON keeps the members in the order written here.
 */
#include "bin/mcp_server/protocol.hpp"

#include <algorithm>

namespace tessalytack::mcp_server {

// The view returned may point into `requested`, whose text must then outlive it. Asking for
// "2024-10-07" gives "2025-11-25".
std::string_view negotiate_revision(std::string_view requested) {
  if (requested == kAcceptedNewerRevision ||
      std::ranges::find(kSupportedRevisions, requested) != kSupportedRevisions.end())
    return requested;
  return kSupportedRevisions.front();
}

bool structured_content_allowed(std::string_view revision) {
  // Revisions are dates, so their texts order as they do.
  return revision >= kStructuredContentSince;
}

nlohmann::ordered_json initialize_result(std::string_view revision) {
  return nlohmann::ordered_json{
      {"protocolVersion", revision},
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}, {"title", kServerTitle}}},
      {"instructions", kInstructions},
  };
}

nlohmann::ordered_json rpc_result(const nlohmann::ordered_json& id, nlohmann::ordered_json result) {
  return nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::ordered_json rpc_error(const nlohmann::ordered_json& id, RpcError code, std::string_view message) {
  return nlohmann::ordered_json{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", static_cast<int>(code)}, {"message", message}}}};
}

// Without an "id" member the message is a notification, which gets no reply.
nlohmann::ordered_json rpc_notice(std::string_view method) {
  return nlohmann::ordered_json{{"jsonrpc", "2.0"}, {"method", method}};
}

} // namespace tessalytack::mcp_server
