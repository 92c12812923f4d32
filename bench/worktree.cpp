/*
 * Times a full agent worktree cycle, which creates one, changes a file and merges it back, against
 * a bare `git worktree add` on the same repository of 20,000 files.
 */
#include "agents/worktree/worktree.hpp"

#include <benchmark/benchmark.h>

#include "base/scope.hpp"

namespace qorvane::agents {
namespace {

/// A repository of 20,000 files of 2 KB each, in a fresh directory.
Path make_repository() {
  const Path root = real_path(make_temp_dir("qorvane-bench"));
  for (int i = 0; i < 20'000; ++i) {
    // A hundred files go into each of 200 directories: file 12345 lies at 123/12345.txt.
    const Path directory = root / std::to_string(i / 100);
    make_dirs(directory);
    write_bytes(directory / fmt::format("{}.txt", i), repeat(fmt::format("line {:10}\n", i), 128));
  }
  run_git(root, {"init"});
  run_git(root, {"add", "-A"}, {.timeout = 600s});
  // The identity is passed here so that the commit does not depend on the machine's git settings.
  run_git(root,
          {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "gc.auto=0", "commit", "-m", "start"});
  return root;
}

template <class Work>
Seconds time_of(Work work) {
  const TimePoint start = Clock::now();
  work();
  return elapsed_since(start);
}

/// `ratio` compares creating and merging with a bare `git worktree add`, taken in turns.
void create_and_merge_worktree(benchmark::State& state) {
  const Path root = make_repository();
  const ScopeExit tidy([&] { remove_tree(root); });
  env::set("QORVANE_HOME", root / ".qorvane/home");
  env::set("QORVANE_ACCOUNT_MODE", "anonymous");
  Seconds ours{};
  Seconds bare{};
  for (auto _ : state) {
    WorktreeInfo info{.path = root / ".qorvane/bare", .branch = "bare", .repo_root = root};
    bare += time_of([&] { run_git(root, {"worktree", "add", "-b", info.branch, info.path}); });
    remove_worktree(info);
    const Seconds took = time_of([&] {
      info = create_isolated_worktree(root, "bench");
      write_bytes(info.path / "0/0.txt", info.branch);
      // Only 0/0.txt was changed, so a merge that worked applies exactly one file.
      if (merge_worktree_back(info).applied.size() != 1) state.SkipWithError("the change was not merged");
    });
    remove_worktree(info);
    // The reported time covers creating, writing and merging; the bare add and both removals stay
    // out of it.
    state.SetIterationTime(took.count());
    ours += took;
  }
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(create_and_merge_worktree)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
}  // namespace qorvane::agents
