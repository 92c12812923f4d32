#include <benchmark/benchmark.h>

#include "workflow/draw/metro.hpp"
#include "workflow/viewers/graph_viewer.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow {
namespace {

/// A 200-node graph of review loops: a main chain, a branch from every node to a side node, and a
/// loop-back edge every tenth node, so the rail and the loop rail both carry traffic.
std::string big_graph(int nodes) {
  std::string source;
  for (int i = 0; i < nodes; ++i) source += fmt::format("(n{0}.zrt)#n{0}# {{ retry: 1 }}\n", i);
  for (int i = 0; i + 1 < nodes; ++i) {
    if (i % 4 == 0 && i + 2 < nodes) {
      source += fmt::format("#n{}# -> {{ on: PASS }} #n{}#\n#n{}# -> {{ on: FAIL }} #n{}#\n", i, i + 1, i, i + 2);
    } else {
      source += fmt::format("#n{}# -> #n{}#\n", i, i + 1);
    }
    if (i % 10 == 9) source += fmt::format("#n{}# -> {{ on: RETRY, maxLoops: 2 }} #n{}#\n", i + 1, i - 5);
  }
  return source;
}

void parse_and_validate_200_nodes(benchmark::State& state) {
  const std::string source = big_graph(200);
  for (auto _ : state) benchmark::DoNotOptimize(zrn::validate(zrn::parse(source)));
}
BENCHMARK(parse_and_validate_200_nodes)->Unit(benchmark::kMillisecond);

void lay_out_and_draw_200_nodes(benchmark::State& state) {
  const draw::GraphInput graph = draw::graph_from_statements(zrn::parse(big_graph(200)));
  for (auto _ : state) benchmark::DoNotOptimize(draw::render_plain(graph));
}
BENCHMARK(lay_out_and_draw_200_nodes)->Unit(benchmark::kMillisecond);

/// One frame of the graph viewer at 120x40, scrolled to the middle of the map.
void viewer_frame_of_200_nodes(benchmark::State& state) {
  const Json statements = zrn::parse(big_graph(200));
  viewers::GraphViewer viewer("big.zrn", draw::build_view(draw::graph_from_statements(statements)), {}, statements);
  viewer.select("n100");
  for (auto _ : state) benchmark::DoNotOptimize(viewer.app().render({120, 40}));
}
BENCHMARK(viewer_frame_of_200_nodes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::workflow
