// The program's diagnostics, taken through their seam in place of standard error while the
// capture lives. One at a time. Any thread writes; the test thread reads.
#pragma once

#include "base/diag.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::testing {

class CapturedDiag final : public DiagSink {
public:
  CapturedDiag() : replaced_(set_diag_sink(this)) {}
  ~CapturedDiag() override { set_diag_sink(replaced_); }
  CapturedDiag(const CapturedDiag&) = delete;
  CapturedDiag& operator=(const CapturedDiag&) = delete;

  void line(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  DiagSink* const replaced_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_; // guarded by mutex_
};

} // namespace tessalytack::testing
