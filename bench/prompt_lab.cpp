#include <benchmark/benchmark.h>

#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/store.hpp"

namespace qorvane::labs::prompt_lab {
namespace {

/// What every step pays for the overlay slot: the lab files read again, and the optimiser's notice.
std::string section() { return get_prompt_lab_section() + prompt_opt::get_prompt_opt_section(); }

void BM_SectionWithNoProfileActive(benchmark::State& state) {
  benchmark::DoNotOptimize(section());
  for (auto _ : state) benchmark::DoNotOptimize(section());
}
BENCHMARK(BM_SectionWithNoProfileActive);

/// The active profile holds three tested overlays of about a kilobyte each.
void BM_SectionWithThreeActiveOverlays(benchmark::State& state) {
  const Json branch = capture_incident("wordy", Json::array(), Json::object(), "");
  for (int i = 0; i < 3; ++i) {
    const std::string content = fmt::format("Rule {}: keep replies short and list the files you changed.\n", i);
    std::string long_content;
    while (long_content.size() < 1000) long_content += content;
    const Json patch =
        draft_patch(branch["id"].str(), "Brief", long_content, "", "", Json::array({Json::object({{"input", "hi"}})}));
    record_test_result(patch["id"].str(), true, "ok");
    activate_patch(patch["id"].str());
  }
  if (section().empty()) state.SkipWithError("no overlay is active");
  for (auto _ : state) benchmark::DoNotOptimize(section());
}
BENCHMARK(BM_SectionWithThreeActiveOverlays);

}  // namespace
}  // namespace qorvane::labs::prompt_lab
