#include <benchmark/benchmark.h>

#include "extensions/extension_runtime.hpp"
#include "extensions/hooks/files.hpp"
#include "extensions/hooks/trigger.hpp"
#include "foundation/paths.hpp"
#include "safety/trust_store.hpp"
#include "script/host.hpp"

namespace qorvane::extensions {
namespace {

/// What start-up does about extensions when none is installed: no hashing, no Python.
void start_without_extensions(benchmark::State& timer) {
  ExtensionRuntime runtime;
  for (auto _ : timer) {
    benchmark::DoNotOptimize(is_installed(std::string(organisation_extension)));
    benchmark::DoNotOptimize(runtime.load_installed());
  }
}
BENCHMARK(start_without_extensions)->Unit(benchmark::kMicrosecond);

/// One tool call's `pre_tool` with a trusted `hooks.py` that has not changed since the last call.
void trigger_with_unchanged_hooks(benchmark::State& timer) {
  const Path file = hooks::function_file().path;
  make_dirs(file.parent_path(), 0700);
  write_bytes(file, "def pre_tool(ctx):\n    return True\n" + std::string(64 * 1024, '#') + "\n", 0600);
  safety::trust::trust_extension(hooks::function_file().status());
  hooks::reload();
  const Json context = Json::object({{"tool", "fs.read"}, {"args", Json::object({{"path", "a"}})}});
  for (auto _ : timer) benchmark::DoNotOptimize(hooks::trigger("pre_tool", context));
}
BENCHMARK(trigger_with_unchanged_hooks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvane::extensions
