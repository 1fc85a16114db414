#pragma once
// A parameterised test with one application of its own, on a display and a session bus of
// its own; the application's output is shown when the test failed.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {

template <class Param>
class OneApplicationTest : public ::testing::TestWithParam<Param> {
 protected:
  void TearDown() override {
    if (this->HasFailure() && app_) {
      std::cerr << "the application's output:\n"
                << quorvel::sys::testing::read_file(app_->output());
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::unique_ptr<Quorvel> app_;
};

}  // namespace agent_tessel_desktop_lib::testing
