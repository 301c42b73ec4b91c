// Error plumbing for std::expected: TRY returns the error to the caller, MUST aborts on it.
// Any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <utility>

namespace tessalytack::detail {

template <typename E> [[noreturn]] void must_failed(const char* expression, const E&) {
  std::fprintf(stderr, "MUST failed: %s\n", expression);
  std::abort();
}

// For std::expected<void, E>, TRY yields nothing; for others the moved value.
template <typename T, typename E> T take_value(std::expected<T, E>&& result) {
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

} // namespace tessalytack::detail

// Evaluates an expression giving std::expected; on error returns
// std::unexpected(error) from the enclosing function, else yields the value.
// __extension__ keeps -Wpedantic quiet about the GNU statement expression.
#define TRY(expression)                                                                                                \
  __extension__({                                                                                                      \
    auto&& tt_try_result_ = (expression);                                                                              \
    if (!tt_try_result_.has_value())                                                                                   \
      return std::unexpected(std::move(tt_try_result_).error());                                                       \
    ::tessalytack::detail::take_value(std::move(tt_try_result_));                                                      \
  })

// Evaluates an expression giving std::expected; aborts the program when it holds an error.
// Only for failures that mean a bug, never for input.
#define MUST(expression)                                                                                               \
  __extension__({                                                                                                      \
    auto&& tt_must_result_ = (expression);                                                                             \
    if (!tt_must_result_.has_value())                                                                                  \
      ::tessalytack::detail::must_failed(#expression, tt_must_result_.error());                                        \
    ::tessalytack::detail::take_value(std::move(tt_must_result_));                                                     \
  })
