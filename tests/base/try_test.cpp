#include "base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Failure { too_small };

std::expected<int, Failure> positive(int value) {
  if (value <= 0)
    return std::unexpected(Failure::too_small);
  return value;
}

std::expected<int, Failure> doubled(int value) { return TRY(positive(value)) * 2; }

std::expected<void, Failure> check(int value) {
  TRY(positive(value));
  return {};
}

std::expected<std::unique_ptr<int>, Failure> boxed(int value) { return std::make_unique<int>(TRY(positive(value))); }

std::expected<int, Failure> unboxed(int value) {
  std::unique_ptr<int> box = TRY(boxed(value));
  return *box;
}

} // namespace

TEST(Try, YieldsValueOrReturnsError) {
  EXPECT_EQ(doubled(4), 8);
  EXPECT_EQ(doubled(-1), std::unexpected(Failure::too_small));
  EXPECT_TRUE(check(1).has_value());
  EXPECT_FALSE(check(0).has_value());
}

TEST(Try, MovesOnlyValues) {
  EXPECT_EQ(unboxed(3), 3);
  EXPECT_FALSE(unboxed(0).has_value());
}

TEST(Must, AbortsOnError) {
  EXPECT_EQ(MUST(positive(2)), 2);
  EXPECT_DEATH(MUST(positive(0)), "MUST failed: positive\\(0\\)");
}
