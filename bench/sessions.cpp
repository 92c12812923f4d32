#include <benchmark/benchmark.h>

#include "base/hash.hpp"
#include "sessions/catalog.hpp"
#include "sessions/files.hpp"
#include "sessions/live_session.hpp"
#include "sessions/resume_store.hpp"

namespace qorvane::sessions {
namespace {

Conversation conversation_of(size_t turns, size_t reply_bytes) {
  const Conversation conversation;
  const std::string reply = repeat("forty bytes of a \"quoted\" line of text\n", reply_bytes / 40);
  for (size_t i = 0; i < turns; ++i) {
    conversation.history->append_user("question " + std::to_string(i));
    conversation.history->append(Json::object({{"role", "assistant"}, {"content", reply}}));
  }
  return conversation;
}

/// What follows every turn, with a history of ten megabytes: the live record and the autosave.
void save_after_turn(benchmark::State& timer) {
  const Place place{current_dir() / "large"};
  const Conversation conversation = conversation_of(1000, 10'000);
  const LivePtr live = create_session(place, conversation);
  for (auto _ : timer) {
    conversation.history->append_user("one more");
    sync_runtime(*live, conversation);
    save_resume_state(conversation, place);
  }
}
BENCHMARK(save_after_turn)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What the stored forms cost of that save: the same files, already serialised, each written beside its
/// target and renamed over it, with the one sync that the live record is given.
void floor_save_after_turn(benchmark::State& timer) {
  const Place place{current_dir() / "floor"};
  const Conversation conversation = conversation_of(1000, 10'000);
  sync_runtime(*create_session(place, conversation), conversation);
  save_resume_state(conversation, place);
  std::vector<std::tuple<Path, std::string, bool>> files;
  for (const Path& file : list_dir(sessions_dir())) {
    if (file.filename().native().starts_with(directory_key(place.cwd)) && file_stamp(file)->size > 100'000)
      files.emplace_back(file, read_bytes(file), contains(file.filename().native(), "_live_"));
  }
  // The synced one first, so that its sync need not wait for the others to reach the disk.
  std::ranges::sort(files, std::greater{}, [](const auto& file) { return std::get<2>(file); });
  for (auto _ : timer) {
    for (const auto& [file, bytes, synced] : files)
      write_atomic(file, bytes, {.sync = synced, .sync_directory = false});
  }
}
BENCHMARK(floor_save_after_turn)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What a start does about sessions, in a directory with that many of them, each of 100 KB.
void open_among_saved(benchmark::State& timer) {
  const Place place{current_dir() / random_hex(8)};
  for (int64_t i = 0; i < timer.range(0); ++i) {
    const Conversation conversation = conversation_of(10, 10'000);
    close_session(*create_session(place, conversation));
    save_resume_checkpoint(conversation, place);
  }
  for (auto _ : timer) {
    benchmark::DoNotOptimize(load_current_session(place));
    benchmark::DoNotOptimize(latest_resume_summary(place));
    benchmark::DoNotOptimize(create_session(place, {}));
  }
}
BENCHMARK(open_among_saved)->Arg(0)->Arg(500)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qorvane::sessions
