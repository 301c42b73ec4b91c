// tessalytack-host: the browser's native-messaging host.
#include "base/diag.hpp"

int main() {
  tessalytack::diag("Tessaly Tack: the native-messaging host is not built yet");
  return 1;
}
