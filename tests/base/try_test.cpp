/*
 * TRY and MUST are tried on small functions whose results are known. TRY hands out the value or
 * returns the error from the enclosing function, and the helpers use it in an expression, as a
 * statement, inside a call and with a value that can only be moved. MUST stops at an error
 * instead, by an exception in tests and by aborting in the program, with a text that error_text
 * draws from the error.
 */
#include "base/try.hpp"
#include "support/must.hpp"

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

// For 4 the product is 8. For -1 the function returns the error before the multiplication.
std::expected<int, Failure> doubled(int value) { return TRY(positive(value)) * 2; }

std::expected<void, Failure> check(int value) {
  // The value is dropped here. TRY serves only to leave early, and the error passes into a result
  // of another value type.
  TRY(positive(value));
  return {};
}

// On an error TRY leaves the function from within the argument list, so nothing is allocated.
std::expected<std::unique_ptr<int>, Failure> boxed(int value) { return std::make_unique<int>(TRY(positive(value))); }

std::expected<int, Failure> unboxed(int value) {
  // A std::unique_ptr cannot be copied, so this compiles only if TRY moves the value out.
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

// This type and the next two give the shapes error_text can read: a describe() method, a message
// member, and a nested database error that has a message.
struct Described {
  std::string describe() const { return "Permission denied (os error 13)"; }
};
struct Messaged {
  std::string message = "database is locked";
};
struct Wrapping {
  enum class Kind { refused, database } kind = Kind::database;
  Messaged database;
};

std::expected<int, Described> failing_read() { return std::unexpected(Described{}); }

TEST(Must, NamesTheErrorsText) {
  using tessalytack::testing::error_text;
  EXPECT_EQ(error_text(Described{}), "Permission denied (os error 13)");
  EXPECT_EQ(error_text(Messaged{}), "database is locked");
  EXPECT_EQ(error_text(Wrapping{}), "database is locked");
  // The first enumerator, refused, has the number 0, which is the number in the text.
  EXPECT_EQ(error_text(Wrapping{Wrapping::Kind::refused, Messaged{""}}), "refused, kind 0");
  EXPECT_EQ(error_text(std::string("no such file")), "no such file");
  // A bare enum carries no text, so only its number can be shown.
  EXPECT_EQ(error_text(Failure::too_small), "kind 0");
}

// In tests MUST fails only the running test, with where it stood and why.
TEST(Must, ThrowsWithPlaceAndTextInTests) {
  EXPECT_EQ(MUST(positive(2)), 2);
  try {
    MUST(failing_read());
    // This line is reached only if MUST returns, and it then marks the test as failed.
    ADD_FAILURE() << "MUST went on past an error";
  } catch (const tessalytack::testing::MustFailure& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find("try_test.cpp:"), std::string::npos) << text;
    // The text holds the expression as written in the source, followed by the error's own
    // description.
    EXPECT_NE(text.find("MUST failed: failing_read(): Permission denied (os error 13)"), std::string::npos) << text;
  }
}

// The program's own form still aborts.
TEST(Must, AbortsInTheProgram) {
  // The call runs in a child process, so its abort does not end the test program. The pattern is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(tessalytack::detail::must_failed("positive(0)", Failure::too_small), "MUST failed: positive\\(0\\)");
}
