#include "support/test_runtime.hpp"

namespace tessalytack::testing {

io::Runtime& test_runtime() {
  static auto* runtime = new io::Runtime;
  return *runtime;
}

} // namespace tessalytack::testing
