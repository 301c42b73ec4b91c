/*
 * Starts the WebDriver server as a child process and drives a program's window by sending it JSON
 * over HTTP on the loopback address. A session picks a port, spawns the driver, polls it until it
 * answers, creates the session and selects the window; the later calls build their paths from the
 * session id stored then. Page scripts, element lookups and input all end in one request function,
 * which turns a failed transfer or a refusing answer into an exception. The finders and waits are
 * polling loops over those calls with a deadline. On the way out the session is deleted first,
 * while the driver still runs, and then the driver's process group is ended.
 */
#include "desktop/webdriver.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tessalytack::testing {
namespace {

// The result only points into the strings of argv, so argv must outlive it and stay unchanged. The
// cast is there because the spawn call takes pointers to non-const char.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv)
    out.push_back(const_cast<char*>(arg.c_str()));
  // The spawn call finds the end of the arguments by this null pointer.
  out.push_back(nullptr);
  return out;
}

// The port in the zeroed address stays 0, which makes the kernel choose an unused one at bind;
// getsockname then reads the choice back. The socket is closed before returning so that the driver
// can bind the same port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The key under which WebDriver hands over an element.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Calls the page's bridge and hands back {"value": …} or {"error": …}.
constexpr const char* kBridgeCall = R"js(
  const done = arguments[arguments.length - 1];
  const [kind, name, args] = arguments;
  window.__TESSALY_BRIDGE__[kind](name, args).then((value) => done({ value }), (error) => done({ error }));
)js";

// The drawn elements that may have the role, explicitly or by their tag; the driver's computed role
// and name then decide.
constexpr const char* kRoleCandidates = R"js(
  const [role, within] = arguments;
  const implicit = {
    button: 'button, input[type=button], input[type=submit]',
    link: 'a[href]',
    textbox: 'input:not([type]), input[type=text], input[type=url], input[type=email], textarea',
    searchbox: 'input[type=search]',
    combobox: 'select',
    dialog: 'dialog',
  };
  const root = within ? document.querySelector(within) : document;
  if (!root) return [];
  const selector = `[role="${role}"]` + (implicit[role] ? `, ${implicit[role]}` : '');
  return [...root.querySelectorAll(selector)].filter((element) => element.getClientRects().length > 0);
)js";

// Throws when the value is not an object holding the key, so callers check for null first where a
// lookup may find nothing.
std::string element_id(const json& element) { return element.at(kElementKey).get<std::string>(); }

// curl may hand over one response in several pieces, so each is appended. Returning any other
// count than the one received would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

} // namespace

// If the spawn fails, the constructor throws and the destructor does not run, so no signal is sent
// for a process that never existed.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Without this flag the group set on the next line is ignored. Group 0 means a new group whose
  // id is the child's own process id, which is why -pid_ later reaches the child together with its
  // descendants in that group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  auto args = c_args(argv);
  // The program is looked up in PATH when its name has no slash, and it gets this process's
  // environment as it is now, so variables must be set before. An error comes back as the return
  // value, not through errno.
  int failed = posix_spawnp(&pid_, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

std::optional<int> ChildProcess::terminate(std::chrono::seconds limit) {
  ::kill(pid_, SIGTERM);
  return wait(limit);
}

std::optional<int> ChildProcess::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs; only its own id means that it
    // ended and has been reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is gone; let the destructor end what is left of its group.
      std::optional<int> code = WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
      ::kill(-pid_, SIGKILL);
      // The id may be given to another process once reaped; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child is still running here and pid_ is kept, so the destructor will end it.
  return std::nullopt;
}

// Asks the whole group to end, gives the child about 5 seconds (50 × 100 ms), then kills the
// group. The last waitpid blocks, so that the child is reaped and leaves no zombie.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// With TT_BINARY_DIR=/build this gives /build/src/tessalytack; without the variable the path
// starts at the current folder.
std::filesystem::path tessalytack_path() {
  const char* binary_dir = std::getenv("TT_BINARY_DIR");
  return std::filesystem::path(binary_dir ? binary_dir : ".") / "src" / "tessalytack";
}

// If a later step throws, the destructor of the session does not run, but driver_ is already a
// complete member and ends the driver process.
WebDriverSession::WebDriverSession(const std::vector<std::string>& program_args, const std::filesystem::path& program) {
  port_ = free_port();
  driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)});
  // The driver needs a moment before it listens.
  for (int attempt = 0;; ++attempt) {
    try {
      request("GET", "/status", std::nullopt);
      break;
    } catch (const std::exception&) {
      // The first 100 failures are each followed by a 50 ms pause, about 5 seconds in all; the
      // next one passes the last error on.
      if (attempt == 100)
        throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", program_args}}}}}}}};
  json created = request("POST", "/session", capabilities);
  session_ = created.at("value").at("sessionId").get<std::string>();
  // Without selecting the window every later call answers "no such window".
  json handles = request("GET", "/session/" + session_ + "/window/handles", std::nullopt);
  request("POST", "/session/" + session_ + "/window", json{{"handle", handles.at("value").at(0)}});
}

WebDriverSession::~WebDriverSession() {
  // The id is empty until a session was created. The members are destroyed after this body, so the
  // driver is still there to answer; an error is swallowed because an exception must not leave a
  // destructor, and the program may already have quit.
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_, std::nullopt);
    } catch (const std::exception&) {
    }
  }
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  return request("POST", "/session/" + session_ + "/execute/sync", json{{"script", script}, {"args", args}})
      .at("value");
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  return request("POST", "/session/" + session_ + "/execute/async", json{{"script", script}, {"args", args}})
      .at("value");
}

// The protocol expects a JSON object as the body of a POST, so calls without parameters send an
// empty one.
void WebDriverSession::refresh() { request("POST", "/session/" + session_ + "/refresh", json::object()); }

void WebDriverSession::resize(int width, int height) {
  request("POST", "/session/" + session_ + "/window/rect", json{{"width", width}, {"height", height}});
}

void WebDriverSession::switch_to_frame(std::optional<int> index) {
  // A null id is the protocol's way to name the top-level page.
  json target = index ? json(*index) : json(nullptr);
  request("POST", "/session/" + session_ + "/frame", json{{"id", target}});
}

void WebDriverSession::wait_for_page() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The scheme is checked too, because a blank first document can also be complete. There are
    // 200 tries 50 ms apart, so at least 10 seconds pass before it gives up.
    if (execute("return document.readyState === 'complete' && "
                "document.getElementById('root') !== null && location.protocol === 'tack:';") == true)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the interface page did not load");
}

json WebDriverSession::bridge(const std::string& kind, const std::string& name, const json& args) {
  // A rejected bridge call also ends in the callback, so it comes back as a value with "error" and
  // not as an exception.
  return execute_async(kBridgeCall, json::array({kind, name, args}));
}

std::string WebDriverSession::find(const std::string& css, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    json found;
    // The page can draw the element anew between the lookup and its handing over, which the
    // driver answers as a stale element: then it is looked up again.
    try {
      // Only the first match in document order is looked at: if it is not drawn, a later match
      // that is drawn does not count. An element without client rectangles, as under display:
      // none, comes back as null.
      found = execute("const e = document.querySelector(arguments[0]);"
                      "return e && e.getClientRects().length > 0 ? e : null;",
                      json::array({css}));
    } catch (const std::runtime_error& error) {
      // The exception text holds the driver's whole answer, so its error code can be found there.
      // After a stale answer found is still null and the loop goes on.
      if (std::string_view(error.what()).find("stale element reference") == std::string_view::npos)
        throw;
    }
    if (!found.is_null())
      return element_id(found);
    // The deadline is checked after the lookup, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no element " + css + " was drawn");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WebDriverSession::pick(const std::string& select_css, const std::string& value) {
  find(select_css);
  // A closed list draws none of its entries, so the entry is looked up without waiting for it.
  const json option = execute("return [...document.querySelector(arguments[0]).options]"
                              ".find((option) => option.value === arguments[1]) ?? null;",
                              json::array({select_css, value}));
  if (option.is_null())
    throw std::runtime_error("no entry " + value + " in " + select_css);
  click(element_id(option));
}

std::string WebDriverSession::find_by_role(const std::string& role, const std::string& name, const std::string& within,
                                           std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An empty `within` is false in the script, so the whole document is searched.
    for (const json& candidate : execute(kRoleCandidates, json::array({role, within}))) {
      const std::string id = element_id(candidate);
      // An element may leave the page between the two questions; then it is no match.
      try {
        if (element_property(id, "computedrole") != role)
          continue;
        const std::string label = element_property(id, "computedlabel");
        // For the name "Save" the label "Save Ctrl+S" matches, but "Saved" does not.
        if (label == name || label.starts_with(name + " "))
          return id;
      } catch (const std::exception&) {
      }
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no " + role + " named \"" + name + "\" was drawn");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WebDriverSession::click(const std::string& element) {
  request("POST", "/session/" + session_ + "/element/" + element + "/click", json::object());
}

void WebDriverSession::type(const std::string& element, const std::string& text) {
  request("POST", "/session/" + session_ + "/element/" + element + "/value", json{{"text", text}});
}

void WebDriverSession::press(const std::string& keys) {
  // The focus is asked for at each call, so keys that move it, such as Tab, take effect for the
  // next press.
  const json active = request("GET", "/session/" + session_ + "/element/active", std::nullopt);
  type(element_id(active.at("value")), keys);
}

void WebDriverSession::clear(const std::string& element) {
  request("POST", "/session/" + session_ + "/element/" + element + "/clear", json::object());
}

bool WebDriverSession::wait_until(const std::string& script, const json& args, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only the JSON value true ends the wait; a truthy 1 or "yes" does not.
  while (execute(script, args) != true) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string WebDriverSession::element_property(const std::string& element, const std::string& property) {
  const json value =
      request("GET", "/session/" + session_ + "/element/" + element + "/" + property, std::nullopt).at("value");
  // A null or other non-string answer becomes an empty string, which then matches no role or name
  // asked for.
  return value.is_string() ? value.get<std::string>() : "";
}

json WebDriverSession::request(const std::string& method, const std::string& path, const std::optional<json>& body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string response;
  // curl keeps only a pointer to the POST data, so the payload must live until the transfer is
  // done. The same holds for the header list, which is freed after it.
  std::string payload = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body)
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // A driver that hangs ends the call after 30 seconds with an exception instead of blocking the
  // test run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(code));
  // With false as the last argument bad JSON gives a discarded value instead of a parse exception,
  // so the error below can show the status and the raw response.
  json answer = json::parse(response, nullptr, false);
  if (status != 200 || answer.is_discarded())
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " + response);
  return answer;
}

} // namespace tessalytack::testing
