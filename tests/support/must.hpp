// MUST for the test sources that include this header: instead of aborting the whole program
// without a word, a failed MUST throws MustFailure, which GoogleTest reports as a failure of the
// one test running, with the place and the error's text; the other tests go on.
// The program keeps its aborting MUST. Any thread (outside a test body an uncaught MustFailure
// still ends the program, and the runtime prints its text).
#pragma once

#include "base/try.hpp"

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessalytack::testing {

class MustFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The text of an error of any of the program's kinds: its own description, its message, the
// database failure it wraps, or the number of a bare kind.
template <typename E> std::string error_text(const E& error) {
  if constexpr (requires {
                  { error.diagnostic() } -> std::convertible_to<std::string_view>;
                })
    return std::string(error.diagnostic());
  else if constexpr (requires {
                       { error.describe() } -> std::convertible_to<std::string_view>;
                     })
    return std::string(error.describe());
  else if constexpr (requires {
                       { error.message } -> std::convertible_to<std::string_view>;
                     })
    return std::string(error.message);
  else if constexpr (requires {
                       { error.message() } -> std::convertible_to<std::string_view>;
                     })
    return std::string(error.message());
  else if constexpr (std::is_convertible_v<const E&, std::string_view>)
    return std::string(std::string_view(error));
  else if constexpr (requires { error.database.message; }) {
    if (!error.database.message.empty())
      return error.database.message;
    if constexpr (requires { error.kind; })
      return "refused, kind " + std::to_string(static_cast<int>(error.kind));
    else if constexpr (requires { *error.refusal; })
      return "refused, kind " + std::to_string(error.refusal ? static_cast<int>(*error.refusal) : -1);
    else
      return "refused";
  } else if constexpr (requires { error.kind; })
    return "kind " + std::to_string(static_cast<int>(error.kind));
  else if constexpr (std::is_enum_v<E>)
    return "kind " + std::to_string(static_cast<std::underlying_type_t<E>>(error));
  else
    return "an error without a text";
}

template <typename E> [[noreturn]] void must_throw(const char* place, const char* expression, const E& error) {
  throw MustFailure(std::string(place) + ": MUST failed: " + expression + ": " + error_text(error));
}

} // namespace tessalytack::testing

#define TT_MUST_STRINGIFY_(x) #x
#define TT_MUST_PLACE_(line) __FILE__ ":" TT_MUST_STRINGIFY_(line)

#undef MUST
#define MUST(expression)                                                                                               \
  __extension__({                                                                                                      \
    auto&& tt_must_result_ = (expression);                                                                             \
    if (!tt_must_result_.has_value())                                                                                  \
      ::tessalytack::testing::must_throw(TT_MUST_PLACE_(__LINE__), #expression, tt_must_result_.error());              \
    ::tessalytack::detail::take_value(std::move(tt_must_result_));                                                     \
  })
