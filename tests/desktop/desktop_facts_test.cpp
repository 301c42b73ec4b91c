// Desktop facts: the decoration layout, Hyprland detection and its control socket (a fake one
// that answers, and one that stalls).
#include "shell/desktop_facts.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace tessalytack::testing {
namespace {

using shell::ButtonLayout;
using enum shell::WindowButton;

TEST(DecorationLayout, ReadsTheGtkForm) {
  const struct {
    const char* layout;
    ButtonLayout buttons;
  } cases[] = {
      {"appmenu:close", {{}, {close}}},
      {"close,minimize,maximize:", {{close, minimize, maximize}, {}}},
      {"menu:minimize,maximize,close", {{}, {minimize, maximize, close}}},
      {"minimize , close : maximize", {{minimize, close}, {maximize}}},
      {"\u2003minimize\u00a0,close:", {{minimize, close}, {}}},
      {"icon:", {{}, {close}}},
      {"", {{}, {close}}},
      {"close,close:minimize:maximize", {{close}, {}}},
      {"Close:", {{}, {close}}},
      {"minimize,,minimize:close,close", {{minimize}, {close}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(shell::decoration_layout(c.layout), c.buttons);
  }
}

TEST(DecorationLayout, WritesTheFactsInTheirOrder) {
  shell::DesktopFacts facts{{{}, {minimize, close}}, true, false};
  EXPECT_EQ(
      to_json(facts).dump(),
      R"({"native_frame":false,"linux":true,"left":[],"right":["minimize","close"],"tray":true,"appimage":false})");
}

TEST(Hyprland, IsNamedAmongTheCurrentDesktops) {
  const struct {
    const char* value;
    bool hyprland;
  } cases[] = {{"Hyprland", true}, {"KDE:HYPRLAND", true}, {"GNOME", false}, {"hyprlandx", false}, {"", false}};
  ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.set("XDG_CURRENT_DESKTOP", c.value);
    EXPECT_EQ(shell::is_hyprland(), c.hyprland);
  }
  env.unset("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(shell::is_hyprland());
}

// A control socket that answers one request with `reply`, or holds the connection open for
// `stall` before closing it without an answer.
class FakeHyprland {
public:
  FakeHyprland(const std::filesystem::path& path, std::string reply, std::chrono::milliseconds stall = {})
      : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    std::filesystem::create_directories(path.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply), stall] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        return;
      char request[16] = {};
      const ssize_t got = ::recv(client, request, sizeof(request), 0);
      request_.assign(request, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (stall.count() > 0)
        std::this_thread::sleep_for(stall);
      else
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~FakeHyprland() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& request() const { return request_; }

private:
  int fd_;
  std::string request_;
  std::thread thread_;
};

class HyprlandSocket : public TempEnvTest {
protected:
  std::filesystem::path socket_path() const { return xdg_.runtime_dir() / "hypr/sig/.socket.sock"; }
  std::string clients(const std::string& own) const { return R"([{"pid":1,"floating":true},{"pid":-3},)" + own + "]"; }
  std::string own(const std::string& floating) const {
    return R"({"pid":)" + std::to_string(::getpid()) + R"(,"floating":)" + floating + "}";
  }
};

TEST_F(HyprlandSocket, AnswersForTheProgramsOwnWindow) {
  xdg_.env().set("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  const struct {
    std::string reply;
    std::optional<shell::WindowFloating> answer;
  } cases[] = {
      {clients(own("true")), shell::WindowFloating::floating},
      {clients(own("false")), shell::WindowFloating::tiled},
      {clients(own("1")), std::nullopt},
      {clients(R"({"pid":99999999,"floating":false})"), std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeHyprland fake(socket_path(), c.reply);
    EXPECT_EQ(shell::hyprland_floating(), c.answer);
    EXPECT_EQ(fake.request(), "j/clients");
    std::filesystem::remove(socket_path());
  }
  EXPECT_EQ(shell::hyprland_layout(shell::WindowFloating::tiled), (ButtonLayout{}));
  EXPECT_EQ(shell::hyprland_layout(std::nullopt), (ButtonLayout{{}, {close}}));
}

TEST_F(HyprlandSocket, GivesNoAnswerWhenTheSocketStallsOrIsMissing) {
  EXPECT_EQ(shell::hyprland_floating(), std::nullopt);
  xdg_.env().set("HYPRLAND_INSTANCE_SIGNATURE", "sig");
  EXPECT_EQ(shell::hyprland_floating(), std::nullopt);
  FakeHyprland fake(socket_path(), "", std::chrono::milliseconds(1500));
  EXPECT_EQ(shell::hyprland_floating(), std::nullopt);
}

} // namespace
} // namespace tessalytack::testing
