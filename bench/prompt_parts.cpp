#include "memory/prompt_parts.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <thread>

#include "foundation/runtime_config.hpp"
#include "memory/evidence/staleness.hpp"
#include "memory/memories/store.hpp"
#include "memory/skills/learned.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/shipped.hpp"
#include "safety/private_files.hpp"

namespace qorvane::memory {
namespace {

/// Once for the process: a step that follows a write is timed by the next benchmark below.
void fill_stores() {
  static bool filled = false;
  if (std::exchange(filled, true)) return;
  for (int n = 0; n < 150; ++n) {
    write_memory({.name = fmt::format("fact-{}", n),
                  .type = "project",
                  .description = fmt::format("How service {} is built and deployed", n),
                  .body = repeat("The pipeline builds an image and rolls it out. ", 20)});
  }
  for (int n = 0; n < 50; ++n) {
    write_learned_skill({.name = fmt::format("skill-{}", n),
                         .description = fmt::format("Use when releasing service {} or rolling a failed deploy back", n),
                         .body = repeat("Run the next step and check it. ", 100)});
  }
  load_skill("skill-7");
  // A step comes after a model's reply, and the directory times have settled by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

/// What 150 memories and 50 skills add to a step, with `dynamic_context` on (1) and off (0).
void prompt_parts(benchmark::State& state) {
  fill_stores();
  foundation::set_runtime_config("dynamic_context", state.range(0) == 1);
  constexpr std::string_view task = "Find out why the deploy of service 7 failed and roll it back";
  for (auto _ : state) {
    // A step gathers these parts while it builds its system prompt, under one view of the private-file rules.
    const safety::private_files::OneView one_view;
    benchmark::DoNotOptimize(legacy_memory_parts(task));
    benchmark::DoNotOptimize(persistent_memory_parts(task, {}));
    benchmark::DoNotOptimize(skill_catalog_parts(task, {}));
    benchmark::DoNotOptimize(get_activated_skills_context());
  }
}
BENCHMARK(prompt_parts)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

/// What a step that writes a file adds, with 150 memories and 50 learned skills that might cite it.
void source_changed(benchmark::State& state) {
  fill_stores();
  write_bytes("changed.txt", "new");
  for (auto _ : state) benchmark::DoNotOptimize(propagate(absolute_path("changed.txt")));
}
BENCHMARK(source_changed)->Unit(benchmark::kMillisecond);

/// What each start pays to prove that the shipped skills and their copies are current, once they are.
void bundled_skills_current(benchmark::State& state) {
  ensure_bundled_skills_installed();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ensure_bundled_skills_installed();
  for (auto _ : state) benchmark::DoNotOptimize(ensure_bundled_skills_installed());
}
BENCHMARK(bundled_skills_current)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::memory
