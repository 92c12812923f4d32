/*
 * Measures how fast `ReplyReader` takes in a long streamed reply. The whole stream is built before
 * timing, then fed to a new reader in each iteration.
 */
#include <benchmark/benchmark.h>

#include "gateway/reply_reader.hpp"

namespace qorvane::gateway {
namespace {

std::string delta_event(const std::string& delta) {
  return R"(data: {"id": "chat-1", "model": "m", "choices": [{"index": 0, "delta": )" + delta + "}]}\n\n";
}

// `piece` is a raw fragment of the argument text, so it is dumped as a JSON string to escape its
// quotes and newlines.
std::string argument_event(std::string_view piece) {
  return delta_event(R"({"tool_calls": [{"function": {"name": "write", "arguments": )" + Json(piece).dump() + "}}]}");
}

/// 100,000 text deltas, then a 1 MB argument that comes in 1,000 pieces and needs repair.
void read_long_reply(benchmark::State& state) {
  // Joined, the pieces read `{"text": "`, a million characters, then `",}`: the raw newlines
  // inside the string and the trailing comma make it invalid JSON.
  const std::string stream = repeat(delta_event(R"({"content": "word "})"), 100'000) + argument_event(R"({"text": ")") +
                             repeat(argument_event(std::string(999, 'x') + "\n"), 1'000) + argument_event(R"(",})");
  constexpr size_t chunk = 16 * 1024;
  for (auto _ : state) {
    ReplyReader reader({.on_chunk = [](ChunkField, std::string_view text) { benchmark::DoNotOptimize(text); }});
    // Chunks ignore event boundaries, so an event can be split between two feeds.
    for (size_t at = 0; at < stream.size(); at += chunk) reader.feed(std::string_view(stream).substr(at, chunk));
    if (reader.finish().tool_calls.size() != 1) state.SkipWithError("the call was lost");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(stream));
}
BENCHMARK(read_long_reply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvane::gateway
