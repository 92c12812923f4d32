/*
 * Enters the test sandbox before the registered benchmarks run, then exits with 0.
 */
#include <benchmark/benchmark.h>

#include "base/exit.hpp"
#include "support/sandbox.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qorvane::test::enter_sandbox();
  benchmark::RunSpecifiedBenchmarks();
  qorvane::exit_process(0);
}
