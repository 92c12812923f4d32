#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include "base/env.hpp"
#include "base/exit.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "support/sandbox.hpp"

namespace qorvane::test {
namespace {

/// Set in the process that runs one test of a binary run whole.
constexpr std::string_view alone_variable = "QORVANE_TEST_ALONE";

Path own_program() { return real_path("/proc/self/exe"); }

/// Whether the filter names one test, as ctest gives it.
bool names_one_test() { return !contains_any(GTEST_FLAG_GET(filter), {"*", "?", ":", "-"}); }

/// The tests that the filter selects, by their full names.
Strings selected_tests() {
  const RunResult listed =
      run_process({own_program(), "--gtest_list_tests", "--gtest_filter=" + GTEST_FLAG_GET(filter)},
                  {.extra_env = {{std::string(alone_variable), "1"}}});
  if (!listed.ok()) throw std::runtime_error("the tests could not be listed: " + listed.err);
  Strings names;
  std::string suite;
  for (const std::string_view line : line_views(listed.out)) {
    const std::string name = trim(line.substr(0, line.find('#')));
    if (name.empty()) continue;
    line.starts_with(' ') ? names.push_back(suite + name) : void(suite = name);
  }
  return names;
}

/// Runs each test in a process of its own, in order or shuffled, as often as asked. The product keeps state for the
/// whole process (its terminals, registries and settings), so a test is only ever run where no other ran before it.
int run_each_alone(const Strings& names) {
  std::vector<std::string> failed;
  std::mt19937 order(static_cast<unsigned>(GTEST_FLAG_GET(random_seed) ? GTEST_FLAG_GET(random_seed) : time(nullptr)));
  const int rounds = std::max(1, static_cast<int>(GTEST_FLAG_GET(repeat)));
  for (int round = 0; round < rounds; ++round) {
    Strings planned = names;
    if (GTEST_FLAG_GET(shuffle)) std::ranges::shuffle(planned, order);
    for (const std::string& name : planned) {
      Strings argv = {own_program(), "--gtest_filter=" + name, "--gtest_color=" + GTEST_FLAG_GET(color)};
      if (GTEST_FLAG_GET(also_run_disabled_tests)) argv.emplace_back("--gtest_also_run_disabled_tests");
      const Child child = spawn({.argv = argv,
                                 .extra_env = {{std::string(alone_variable), "1"}},
                                 .in = -1,
                                 .out = STDOUT_FILENO,
                                 .err = STDERR_FILENO,
                                 .group = ProcessGroup::inherit});
      if (child.wait() != 0) failed.push_back(name);
    }
  }
  fmt::print("[==========] {} test run(s), each in a process of its own; {} failed.\n", rounds * names.size(),
             failed.size());
  for (const std::string& name : failed) fmt::print("[  FAILED  ] {}\n", name);
  return failed.empty() ? 0 : 1;
}

}  // namespace
}  // namespace qorvane::test

int main(int argc, char** argv) {
  qorvane::keep_descendants_if_asked(argc, argv);  // as the program's own executable does, for the sub-terminals
  testing::InitGoogleMock(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (!qorvane::env::find(std::string(qorvane::test::alone_variable)) && !qorvane::test::names_one_test()) {
      const qorvane::Strings names = qorvane::test::selected_tests();
      if (names.size() > 1) qorvane::exit_process(qorvane::test::run_each_alone(names));
    }
    qorvane::test::enter_sandbox();
  }
  qorvane::exit_process(RUN_ALL_TESTS());
}
