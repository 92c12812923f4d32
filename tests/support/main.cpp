#include <gmock/gmock.h>

#include "base/exit.hpp"
#include "support/sandbox.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) qorvane::test::enter_sandbox();
  qorvane::exit_process(RUN_ALL_TESTS());
}
