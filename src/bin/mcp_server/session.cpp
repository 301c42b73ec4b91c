/*
 * Turns newline-delimited JSON-RPC text into answers: serve_session cuts the input into lines,
 * handle_line checks each one in a fixed order, and what passes is dispatched by method name. The
 * methods initialize and ping are answered at once on the reading thread, while tools/list and
 * tools/call are registered by id in in_flight_ and run on the pool. The threads meet in send,
 * whose lock keeps output lines whole, and in the state under state_mutex_; where both locks are
 * held, state_mutex_ is taken first. The tool methods are refused until initialize has succeeded.
 */
#include "bin/mcp_server/session.hpp"

#include "bin/mcp_server/tool_call.hpp"
#include "records/json_document.hpp"
#include "records/json_form.hpp"
#include "url/percent_encode.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessalytack::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// JSON-RPC ids here are texts or integers; MCP allows no null id.
bool usable_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The pointer aims into `object` and is good only while that document lives unchanged, so whatever
// a pool task needs later has to be copied.
const Json* find(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() ? &*found : nullptr;
}

// A descriptor may take only part of the text, so the rest is offered again: if 4 of 10 bytes are
// taken, the next write starts at the fifth. Interruption by a signal is retried; on false, part
// of the text may already be out.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

} // namespace

Session::Session(int out, companion_client::ClientSettings settings) : out_(out), settings_(std::move(settings)) {}

Session::~Session() { finish(); }

// Joining lets queued and running tasks end, so none outlives the members it reaches through
// `this`. The destructor comes here too; after an explicit finish it has nothing left to wait for.
// No line may be handed in afterwards, since the pool runs no more tasks.
void Session::finish() { pool_.join(); }

bool Session::initialized() const {
  std::lock_guard lock(state_mutex_);
  return initialized_;
}

bool Session::output_failed() const {
  std::lock_guard lock(out_mutex_);
  return output_failed_;
}

// The text is built before the lock is taken, so threads hold each other up only while writing.
// After a failed write the output may end in half a line, so nothing more is written and the flag
// is never cleared.
void Session::send(const Json& message) {
  const std::string line = records::compact_json(message) + "\n";
  std::lock_guard lock(out_mutex_);
  if (!output_failed_ && !write_all(out_, line))
    output_failed_ = true;
}

// The line was not kept, so its id is unknown and the error carries null.
void Session::refuse_long_line() { send(rpc_error(nullptr, RpcError::invalid_request, "The message is too large.")); }

void Session::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  // Blank lines get no answer. This also covers the empty remainder that serve_session hands in
  // when the input ended on a line feed.
  if (line.find_first_not_of(" \t") == std::string_view::npos)
    return;
  if (!url::is_valid_utf8(line)) {
    send(rpc_error(nullptr, RpcError::parse_error, "Parse error: the message is not valid UTF-8."));
    return;
  }
  const auto parsed = records::parse_json(line);
  if (!parsed) {
    send(rpc_error(nullptr, RpcError::parse_error, "Parse error: " + parsed.error().message));
    return;
  }
  const Json& message = *parsed;
  if (message.is_array()) {
    send(rpc_error(nullptr, RpcError::invalid_request, "Batches are not supported."));
    return;
  }
  if (!message.is_object()) {
    send(rpc_error(nullptr, RpcError::invalid_request, "A message must be a JSON object."));
    return;
  }
  const Json* id = find(message, "id");
  // Errors echo the id where they can; a missing id, or one such as 1.5, true or null, becomes
  // null.
  const Json reply_id = id != nullptr && usable_id(*id) ? *id : Json(nullptr);
  const Json* version = find(message, "jsonrpc");
  // Compared as a JSON value, so the number 2.0 is refused just like a missing member.
  if (version == nullptr || *version != "2.0") {
    send(rpc_error(reply_id, RpcError::invalid_request, "The message is not JSON-RPC 2.0."));
    return;
  }
  const Json* name = find(message, "method");
  if (name == nullptr) {
    // A reply from the client: this server asks nothing, so there is nothing to match it with.
    if (id != nullptr && (find(message, "result") != nullptr || find(message, "error") != nullptr))
      return;
    send(rpc_error(reply_id, RpcError::invalid_request, "The message has no method."));
    return;
  }
  // An id that is present but unusable does not make the message a notice: "ping" with a null id
  // gets an error, while "ping" without an id gets no answer.
  if (!name->is_string() || (id != nullptr && !usable_id(*id))) {
    send(rpc_error(reply_id, RpcError::invalid_request, "The message's method or id is not usable."));
    return;
  }
  static const Json no_params = Json::object();
  const Json* params = find(message, "params");
  // From here on a message without an id gets no answer, not even for bad parameters. An explicit
  // null counts as bad; absent parameters become the empty object.
  if (params != nullptr && !params->is_object()) {
    if (id != nullptr)
      send(rpc_error(*id, RpcError::invalid_params, "The parameters must be an object."));
    return;
  }
  const std::string& method_name = name->get_ref<const std::string&>();
  if (id == nullptr)
    handle_notice(method_name, params != nullptr ? *params : no_params);
  else
    handle_request(*id, method_name, params != nullptr ? *params : no_params);
}

void Session::handle_notice(std::string_view name, const Json& params) {
  if (name != method::cancelled)
    return;
  const Json* id = find(params, "requestId");
  if (id == nullptr || !usable_id(*id))
    return;
  // Only the entry is marked: the work runs on, and its task reads the mark when done. An id that
  // is unknown or already answered changes nothing. Keys are the id's JSON text, so the number 7
  // and the text "7" are different requests.
  std::lock_guard lock(state_mutex_);
  if (const auto found = in_flight_.find(id->dump()); found != in_flight_.end())
    found->second = true;
}

void Session::handle_request(const Json& id, std::string_view name, const Json& params) {
  if (name == method::initialize) {
    send(initialize(id, params));
    return;
  }
  if (name == method::ping) {
    send(rpc_result(id, Json::object()));
    return;
  }
  // Unknown names are refused before the session state is looked at, so they get method_not_found
  // whether or not initialize was sent.
  const bool known = name == method::tools_list || name == method::tools_call;
  if (!known) {
    send(rpc_error(id, RpcError::method_not_found, "Method not found: " + std::string(name)));
    return;
  }
  if (!initialized()) {
    send(rpc_error(id, RpcError::invalid_request, "The session is not initialized: send initialize first."));
    return;
  }
  if (name == method::tools_list)
    start_list(id);
  else
    start_call(id, params);
}

// Parameters are checked before any state changes, so after a refusal for a bad protocolVersion
// the client can send initialize again. A missing or malformed clientInfo is no error and leaves
// the client name empty.
Json Session::initialize(const Json& id, const Json& params) {
  const Json* requested = find(params, "protocolVersion");
  if (requested == nullptr || !requested->is_string())
    return rpc_error(id, RpcError::invalid_params, "initialize needs a protocolVersion text.");
  std::string client;
  if (const Json* info = find(params, "clientInfo"); info != nullptr && info->is_object())
    if (const Json* client_name = find(*info, "name"); client_name != nullptr && client_name->is_string())
      client = client_name->get<std::string>();
  const std::string revision(negotiate_revision(requested->get_ref<const std::string&>()));
  {
    // The test and the three writes share one hold of the lock, so a second initialize cannot
    // overwrite the revision or client name of the first.
    std::lock_guard lock(state_mutex_);
    if (initialized_)
      return rpc_error(id, RpcError::invalid_request, "The session is initialized already.");
    initialized_ = true;
    revision_ = revision;
    client_ = std::move(client);
  }
  return rpc_result(id, initialize_result(revision));
}

void Session::start_list(const Json& id) {
  std::string client;
  {
    std::lock_guard lock(state_mutex_);
    client = client_;
  }
  // The id and client name are captured by value because the task may run after handle_line's
  // document is gone.
  answer_later(id, [this, id, client] { return rpc_result(id, list_tools(client, shown_, settings_)); });
}

void Session::start_call(const Json& id, const Json& params) {
  const Json* name = find(params, "name");
  if (name == nullptr || !name->is_string()) {
    send(rpc_error(id, RpcError::invalid_params, "tools/call needs the tool's name."));
    return;
  }
  const Json* arguments = find(params, "arguments");
  if (arguments != nullptr && !arguments->is_object() && !arguments->is_null()) {
    send(rpc_error(id, RpcError::invalid_params, "The tool's arguments must be an object."));
    return;
  }
  CallRequest request;
  request.tool = name->get<std::string>();
  // An explicit null passes the check above and ends up the same as absent arguments.
  request.arguments = arguments != nullptr ? companion_client::Json(*arguments) : nullptr;
  {
    std::lock_guard lock(state_mutex_);
    request.client = client_;
    request.form = structured_content_allowed(revision_) ? ResultForm::structured : ResultForm::text_only;
  }
  answer_later(id, [this, id, request = std::move(request)] {
    const CallOutcome outcome = call_tool(
        request, shown_, [this] { send(rpc_notice(method::list_changed)); }, settings_);
    if (outcome.invalid_params)
      return rpc_error(id, RpcError::invalid_params, *outcome.invalid_params);
    return rpc_result(id, *outcome.result);
  });
}

// The id is registered before the task is posted, so the task surely finds its entry and a
// cancellation read next can mark it. emplace leaves an existing entry alone: a second request
// with id 7 is refused while the first goes on, and 7 can be used again once the first has ended.
void Session::answer_later(const Json& id, std::function<Json()> work) {
  const std::string key = id.dump();
  {
    std::lock_guard lock(state_mutex_);
    if (!in_flight_.emplace(key, false).second) {
      send(rpc_error(id, RpcError::invalid_request, "A request with this id is still being answered."));
      return;
    }
  }
  boost::asio::post(pool_, [this, key, work = std::move(work)] {
    // Runs without the lock, because the work may wait long on the desktop program and the reading
    // thread needs state_mutex_ for further requests and cancellations.
    const Json answer = work();
    bool cancelled = false;
    {
      // Reading the mark and erasing the entry are one step: a cancellation that arrives later
      // finds no entry, and the answer goes out.
      std::lock_guard lock(state_mutex_);
      const auto found = in_flight_.find(key);
      cancelled = found->second;
      in_flight_.erase(found);
    }
    // A cancelled request gets no answer; what the desktop program did for it stands.
    if (!cancelled)
      send(answer);
  });
}

int serve_session(int in, int out, const companion_client::ClientSettings& settings) {
  Session session(out, settings);
  std::string pending;
  bool too_long = false;
  char buffer[64 * 1024];
  while (!session.output_failed()) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    // One read may bring several lines or a piece of one. With "ab" pending and "c\nd\ne" read,
    // the loop handles "abc" and "d" and leaves "e" in `piece`.
    for (auto feed = piece.find('\n'); feed != std::string_view::npos; feed = piece.find('\n')) {
      // The refusal waits for the line feed, so a long line gets one error however many reads it
      // spans.
      if (too_long)
        session.refuse_long_line();
      else
        session.handle_line(pending.append(piece.substr(0, feed)));
      pending.clear();
      too_long = false;
      piece.remove_prefix(feed + 1);
    }
    // Measured before the tail is kept, so what is stored between reads never exceeds
    // kMaxMessageLine. Once too_long is set, further pieces are dropped until the line feed comes.
    if (!too_long && pending.size() + piece.size() > kMaxMessageLine) {
      too_long = true;
      pending.clear();
    }
    if (!too_long)
      pending.append(piece);
  }
  // A last line that lacks its line feed is still handled.
  if (!too_long && !session.output_failed())
    session.handle_line(pending);
  session.finish();
  return session.initialized() ? 0 : 1;
}

} // namespace tessalytack::mcp_server
