// What the page needs to look at home on the desktop: which window buttons go on which side,
// whether a tray host is there, whether the program runs as an AppImage. Pure parts any thread;
// the Hyprland query blocks (blocking pool).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace tessalytack::shell {

enum class WindowButton { minimize, maximize, close };

struct ButtonLayout {
  std::vector<WindowButton> left;
  std::vector<WindowButton> right;
  friend bool operator==(const ButtonLayout&, const ButtonLayout&) = default;
};

struct DesktopFacts {
  ButtonLayout buttons;
  bool tray = false;
  bool appimage = false;
};

// One side of a GTK decoration layout ("minimize,maximize,close"): known names, each once.
[[nodiscard]] std::vector<WindowButton> parse_button_side(std::string_view side);

// The GTK form "left:right"; a layout naming no button at all gives only "close" on the right.
[[nodiscard]] ButtonLayout decoration_layout(std::string_view layout);

// Whether XDG_CURRENT_DESKTOP names Hyprland.
[[nodiscard]] bool is_hyprland();

enum class WindowFloating { floating, tiled };

// Asks the Hyprland control socket whether this process's window floats; nothing when anything
// on the way fails or the socket does not answer within `read_timeout`.
[[nodiscard]] std::optional<WindowFloating>
hyprland_floating(std::chrono::milliseconds read_timeout = std::chrono::seconds(1));

// The buttons on Hyprland, where the compositor's tiling decides.
[[nodiscard]] ButtonLayout hyprland_layout(std::optional<WindowFloating> floating);

[[nodiscard]] nlohmann::ordered_json to_json(const DesktopFacts& facts);

} // namespace tessalytack::shell
