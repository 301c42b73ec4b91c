// A test suite that shares one loopback S3 stand-in: started before the suite's first test with
// the options `Suite::stand_in_options()` gives, stopped after its last; each test finds its log
// and faults cleared, or is skipped where the stand-in cannot run. Test thread only.
#pragma once

#include "support/s3_stand_in.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessalytack::testing {

template <class Suite> class StandInSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = S3StandIn::start(Suite::stand_in_options());
    if (started)
      shared_ = std::move(*started);
    else
      skipped_ = started.error();
  }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override {
    if (!shared_)
      GTEST_SKIP() << skipped_;
    shared_->clear();
  }

  inline static std::unique_ptr<S3StandIn> shared_;
  inline static std::string skipped_;
};

} // namespace tessalytack::testing
