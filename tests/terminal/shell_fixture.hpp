#pragma once

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "terminal/term0.hpp"

namespace qorvane::terminal {

/// Starts term0 in the shell that the test's parameter names.
struct WithTerm0 : testing::TestWithParam<std::string> {
  void SetUp() override {
    env::set("SHELL", which(GetParam()).value());
    test::put_file(user_home() / ".zshrc", "");
    ensure_term0_alive();
    shell = term0_session();
    ASSERT_TRUE(shell);
  }

  std::shared_ptr<InteractiveSession> shell;
};

inline std::string shell_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace qorvane::terminal
