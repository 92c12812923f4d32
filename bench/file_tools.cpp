/*
 * Times the file tools through the registry, as `measure_tool` invokes them by name, with the
 * system's grep as a yardstick for the search. Test files are written before the timed loops,
 * under relative paths, so the benchmarks depend on the working directory.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/process.hpp"
#include "runtime/tool_registry.hpp"
#include "support/sandbox.hpp"
#include "tools/register.hpp"

namespace qorvane {
namespace {

constexpr const char* rare_pattern = R"(needle_\w+\(\d+\))";

std::string source_lines(int count) {
  std::string text;
  for (int n = 0; n < count; ++n) text += fmt::format("    const total_{0} = compute(items[{0}], options);\n", n);
  return text;
}

// Built on the first call and kept for the process, so both grep benchmarks search the same files.
const std::string& tree_of_50000_files() {
  static const std::string root = [] {
    const std::string content = source_lines(40);
    for (int n = 0; n < 50'000; ++n) {
      // A hundred files to a directory: number 12345 is `tree/123/12345.js`. Every 5000th file
      // gets the needle, so 10 of the 50,000 match.
      test::put_file(fmt::format("tree/{}/{}.js", n / 100, n), n % 5000 == 0 ? content + "needle_here(1)\n" : content);
    }
    return "tree";
  }();
  return root;
}

/// Each call is a new agent's, so that nothing of the last one is remembered.
void measure_tool(benchmark::State& state, const std::string& tool, runtime::ToolFields args, bool ok = true) {
  tools::register_file_tools();
  for (auto _ : state) {
    runtime::ToolCtx ctx;
    const Json result = runtime::get_registry().invoke(tool, Json::object(args), ctx);
    // `ok` is the expected outcome: a tool that succeeds where failure was expected also stops the
    // benchmark.
    if (result["ok"] != ok) state.SkipWithError(result.dump().c_str());
  }
}

void grep_50000_files(benchmark::State& state) {
  measure_tool(state, "fs.grep", {{"pattern", rare_pattern}, {"path", tree_of_50000_files()}});
}
BENCHMARK(grep_50000_files)->Unit(benchmark::kMillisecond)->UseRealTime();

void system_grep_50000_files(benchmark::State& state) {
  // `-P` is needed for `\d` in the pattern. Grep exits with 1 when nothing matches, so the check
  // below also catches an empty result.
  const Strings command{"grep", "-rnP", rare_pattern, tree_of_50000_files()};
  for (auto _ : state) {
    if (!run_process(command).ok()) state.SkipWithError("grep failed");
  }
}
BENCHMARK(system_grep_50000_files)->Unit(benchmark::kMillisecond)->UseRealTime();

void first_page_of_100_mb(benchmark::State& state, const char* name) {
  // 2000 lines take 105,780 bytes, so 930 copies make about 98 MB. The content is the same for
  // each name; only the extension differs.
  test::put_file(name, repeat(source_lines(2000), 930));
  measure_tool(state, "fs.read", {{"path", name}});
}
BENCHMARK_CAPTURE(first_page_of_100_mb, log, "huge.log")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_page_of_100_mb, python, "huge.py")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_page_of_100_mb, script, "huge.js")->Unit(benchmark::kMillisecond);

void failed_fuzzy_edit_of_20000_lines(benchmark::State& state) {
  test::put_file("long.txt", source_lines(20'000));
  // Close to every line of the file but equal to none: `x` replaces the number and `option` lacks
  // its `s`. The two lines after it occur nowhere, so the edit is expected to fail.
  const char* anchor = "const total_x = compute(items[x], option);\nreturn total_x;\n}";
  measure_tool(state, "fs.edit", {{"path", "long.txt"}, {"old_string", anchor}, {"new_string", ""}}, false);
}
BENCHMARK(failed_fuzzy_edit_of_20000_lines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane
