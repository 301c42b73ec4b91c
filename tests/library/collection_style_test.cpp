#include "library/collections/collection_style.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

TEST(CollectionStyle, ColorsAreExactNames) {
  for (std::string_view color : {"blue", "green", "ochre", "lilac", "terracotta"})
    EXPECT_TRUE(collection_color_allowed(color)) << color;
  for (std::string_view color : {"Blue", "red", "", " blue", "blue ", "BLUE", "#0000ff"})
    EXPECT_FALSE(collection_color_allowed(color)) << color;
}

TEST(CollectionStyle, Icons) {
  const std::string_view allowed[] = {
      "star",
      "folder",
      "sun",
      "gamepad-2",
      "\u2B50",                                   // ⭐
      "\u2764\uFE0F",                             // ❤️
      "\U0001F1FA\U0001F1F8",                     // a flag
      "\U0001F44D\U0001F3FD",                     // a skin-toned thumb
      "\U0001F3F3\uFE0F\u200D\U0001F308",         // a joined flag, 14 bytes
      "\U0001F1FA\U0001F1F8\U0001F1E9\U0001F1EA", // two flags, exactly 16 bytes
      "1\uFE0F\u20E3",                            // keycap 1️⃣
      "#\u20E3",                                  // keycap without the selector
      "\u00A9",
      "\U0001FC00",
  };
  for (std::string_view icon : allowed)
    EXPECT_TRUE(collection_icon_allowed(icon)) << icon;

  const std::string_view refused[] = {
      "Star",
      "",
      "star ",
      "1",
      "12",
      "1\uFE0F",      // a digit that is no keycap
      "\uFE0F\u2B50", // a selector cannot come first
      "\u200D",
      "\U0001F441\uFE0F\u200D\U0001F5E8\uFE0F", // 17 bytes
      "a\u2B50",
      "\u2B50a",
      "\u2B50 \u2B50",
      "\u2193",       // just below the arrow range
      "\U0001FB00",   // between the two high ranges
      "\xF0\x9F\x98", // cut UTF-8
  };
  for (std::string_view icon : refused)
    EXPECT_FALSE(collection_icon_allowed(icon)) << icon;
}

} // namespace
} // namespace tessalytack::library
