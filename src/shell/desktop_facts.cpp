/*
 * Turns desktop settings and the answer of Hyprland's control socket into button lists and a JSON
 * object for the page. A GTK layout string is split at its colon and each side is parsed into
 * known buttons. On Hyprland the program looks itself up by process id in the compositor's client
 * list, and the floating state found there picks the layout. Failures of that query end as an
 * empty optional, which hyprland_layout treats like a floating window.
 */
#include "shell/desktop_facts.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tessalytack::shell {
namespace {

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) {
  // Decodes the code point at start and sets next to the one after it. Malformed bytes decode to a
  // negative value and count as no space, so trimming stops at them.
  auto is_space_at = [&](int32_t start, int32_t& next) {
    UChar32 c;
    next = start;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
  };
  int32_t begin = 0;
  int32_t next = 0;
  while (begin < static_cast<int32_t>(text.size()) && is_space_at(begin, next))
    begin = next;
  int32_t end = static_cast<int32_t>(text.size());
  while (end > begin) {
    int32_t start = end;
    // Steps back a whole code point and not past begin. For "close" followed by a two-byte
    // no-break space, end goes from 7 to 5.
    U8_BACK_1(reinterpret_cast<const uint8_t*>(text.data()), begin, start);
    if (!is_space_at(start, next))
      break;
    end = start;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

const char* button_name(WindowButton button) {
  switch (button) {
  case WindowButton::minimize:
    return "minimize";
  case WindowButton::maximize:
    return "maximize";
  case WindowButton::close:
    return "close";
  }
  return "close";
}

nlohmann::ordered_json names(const std::vector<WindowButton>& buttons) {
  // Made an array from the start, so that no buttons gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (WindowButton button : buttons)
    list.push_back(button_name(button));
  return list;
}

// Folds only A to Z, whatever the locale; texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Owns the descriptor and closes it once, hence no copies. A failed open leaves it negative, which
// the user must check before use.
class Socket {
public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

// Sends one request and collects the reply until the other side closes the connection; a reply cut
// short by an error is dropped whole.
std::optional<std::string> ask_socket(const std::filesystem::path& path, std::chrono::milliseconds read_timeout) {
  Socket socket;
  if (socket.fd() < 0)
    return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must leave room for its terminating zero, which the copy below includes.
  if (text.size() >= sizeof(address.sun_path))
    return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return std::nullopt;
  timeval timeout{};
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 and 500000. It bounds each
  // single recv, and zero would mean waiting without limit.
  timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
    return std::nullopt;
  // The j/ prefix asks for JSON, which hyprland_floating parses.
  constexpr std::string_view request = "j/clients";
  // MSG_NOSIGNAL turns a connection closed by the other side into an error here; without it,
  // SIGPIPE could end the program.
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof(buffer), 0);
    if (got == 0)
      return reply;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      // A timeout too: an answer that does not end is no answer.
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

} // namespace

// Unknown names are skipped and a repeated one keeps its first place: "close, icon,minimize,close"
// gives close, minimize. An empty side gives no buttons.
std::vector<WindowButton> parse_button_side(std::string_view side) {
  std::vector<WindowButton> buttons;
  for (;;) {
    const auto comma = side.find(',');
    const std::string_view piece = trim_unicode_space(side.substr(0, comma));
    std::optional<WindowButton> button;
    if (piece == "minimize")
      button = WindowButton::minimize;
    else if (piece == "maximize")
      button = WindowButton::maximize;
    else if (piece == "close")
      button = WindowButton::close;
    if (button && std::ranges::find(buttons, *button) == buttons.end())
      buttons.push_back(*button);
    if (comma == std::string_view::npos)
      break;
    side.remove_prefix(comma + 1);
  }
  return buttons;
}

ButtonLayout decoration_layout(std::string_view layout) {
  // Only the first colon splits; without one the whole text is the left side.
  // "icon:minimize,close" leaves the left empty and puts two buttons on the right.
  const auto colon = layout.find(':');
  ButtonLayout result{parse_button_side(layout.substr(0, colon)), colon == std::string_view::npos
                                                                      ? std::vector<WindowButton>{}
                                                                      : parse_button_side(layout.substr(colon + 1))};
  if (result.left.empty() && result.right.empty())
    result.right = {WindowButton::close};
  return result;
}

// The variable is a list separated by colons, and each name is compared whole, without regard to
// ASCII case.
bool is_hyprland() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (!value)
    return false;
  std::string_view desktops = value;
  for (;;) {
    const auto colon = desktops.find(':');
    if (ascii_iequals(desktops.substr(0, colon), "hyprland"))
      return true;
    if (colon == std::string_view::npos)
      return false;
    desktops.remove_prefix(colon + 1);
  }
}

std::optional<WindowFloating> hyprland_floating(std::chrono::milliseconds read_timeout) {
  const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
  if (!signature)
    return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket_name = std::string(signature) + "/.socket.sock";
  const std::filesystem::path candidates[] = {
      std::filesystem::path(runtime ? runtime : "") / "hypr" / socket_name,
      std::filesystem::path("/tmp/hypr") / socket_name,
  };
  const std::filesystem::path* chosen = nullptr;
  // The first path that exists is taken; if asking it fails, the other is not tried.
  for (const auto& candidate : candidates) {
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen)
    return std::nullopt;
  const std::optional<std::string> reply = ask_socket(*chosen, read_timeout);
  if (!reply)
    return std::nullopt;
  // Parsing without exceptions: a broken reply gives a discarded value, which is no array.
  const nlohmann::json clients = nlohmann::json::parse(*reply, nullptr, false);
  if (!clients.is_array())
    return std::nullopt;
  const auto own_pid = static_cast<std::uint64_t>(::getpid());
  for (const nlohmann::json& client : clients) {
    if (!client.is_object())
      continue;
    const auto pid = client.find("pid");
    // The sign is checked before the unsigned read, where -1 would turn into a huge number.
    if (pid == client.end() || !pid->is_number_integer() || pid->get<std::int64_t>() < 0 ||
        pid->get<std::uint64_t>() != own_pid)
      continue;
    // The first client with this process id decides, even when its floating state cannot be read.
    const auto floating = client.find("floating");
    if (floating == client.end() || !floating->is_boolean())
      return std::nullopt;
    return floating->get<bool>() ? WindowFloating::floating : WindowFloating::tiled;
  }
  return std::nullopt;
}

// A tiled window gets no buttons; a floating or unknown one keeps close, so it can still be closed
// from the page.
ButtonLayout hyprland_layout(std::optional<WindowFloating> floating) {
  if (floating == WindowFloating::tiled)
    return {};
  return {{}, {WindowButton::close}};
}

nlohmann::ordered_json to_json(const DesktopFacts& facts) {
  return {{"native_frame", false},
          {"linux", true},
          {"left", names(facts.buttons.left)},
          {"right", names(facts.buttons.right)},
          {"tray", facts.tray},
          {"appimage", facts.appimage}};
}

} // namespace tessalytack::shell
