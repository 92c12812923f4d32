/*
 * Runs the idle pass that reads new turns for memories, against a backend that records what it was
 * sent and returns preset proposals. While `answer` is clear a pass hangs in the backend, so a
 * test can change the thread or the directory under it; once set, the pass can end. The state
 * lives on between passes, so what the next one sends shows which turns still counted as unread.
 */
#include "context/consolidation.hpp"

#include "base/locked.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/memories/store.hpp"

namespace qorvane::context {
namespace {

struct IdlePass : testing::Test {
  IdlePass() {
    runtime::LoopDeps deps;
    deps.call_backend = [this](const gateway::ChatRequest& request) {
      mined.set((*request.messages.back())["content"].text());
      // The backend uses the fixture's members through `this`, so a test that starts a pass itself
      // has to wait for its end.
      answer.wait();
      return gateway::ChatResult{.reply = proposals};
    };
    scope = {.deps = std::make_shared<runtime::LoopDeps>(deps), .state = runtime::AgentState::fresh()};
    answer.set();
  }
  void add_turns(const Strings& lines) const {
    Thread thread = scope.state->thread();
    for (const std::string& line : lines) thread.insert(thread.end(), {Message::user(line), Message::assistant("ok")});
    scope.state->set_thread(thread);
  }
  /// What the pass sent to the model; no value when none was due.
  std::optional<std::string> run() {
    const auto ended = consolidate_memories_when_idle(scope);
    if (!ended) return std::nullopt;
    ended->wait();
    // Emptying the record keeps the text of one pass from being mistaken for that of the next.
    return mined.exchange("");
  }

  CompactionScope scope;
  Locked<std::string> mined;
  Event answer;
  std::string proposals = "[]";
};

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::Optional;

TEST_F(IdlePass, WaitsForTurnsAndForTimeAndReadsOnlyWhatIsNew) {
  add_turns({"first"});
  EXPECT_FALSE(run());
  add_turns({"second"});
  EXPECT_THAT(run(), Optional(AllOf(HasSubstr("first"), HasSubstr("second"))));
  add_turns({"third", "fourth"});
  // Two new turns would be enough, but too little time has passed since the last pass.
  EXPECT_FALSE(run());
  advance_clock(181s);
  EXPECT_THAT(run(), Optional(AllOf(HasSubstr("third"), Not(HasSubstr("second")))));
}

TEST_F(IdlePass, StartsOverAfterACompaction) {
  foundation::set_runtime_config("mem_idle_min_seconds", 0);
  add_turns({"one", "two"});
  run();
  scope.state->set_thread({});
  // The new turns take the places in the thread that the first pass had already read. Without this
  // call's reset they could be taken for old ones.
  consolidate_memories_on_compact(scope, {});
  add_turns({"three", "four"});
  EXPECT_THAT(run(), Optional(HasSubstr("three")));
}

TEST_F(IdlePass, KeepsToItsProjectWhenTheUserMovesOn) {
  const Path start = current_dir();
  // Each `.git` directory makes its parent a project of its own.
  for (const char* repository : {"first/.git", "second/.git"}) make_dirs(start / repository);
  proposals = R"([{"type": "project", "name": "deadline", "body": "Ships in May."}])";
  answer.clear();
  add_turns({"one", "two"});
  change_dir(start / "first");
  const auto pass = consolidate_memories_when_idle(scope);
  ASSERT_TRUE(pass);
  // The answer arrives only after this move, so the pass must store the memory in the project
  // where it began.
  change_dir(start / "second");
  answer.set();
  pass->wait();
  EXPECT_FALSE(memory::read_memory("deadline"));
  change_dir(start / "first");
  EXPECT_TRUE(memory::read_memory("deadline"));
}

TEST_F(IdlePass, RunsAloneAndLeavesSkippedTurnsForTheNext) {
  foundation::set_runtime_config("mem_idle_min_seconds", 0);
  answer.clear();
  add_turns({"one", "two"});
  const auto first = consolidate_memories_when_idle(scope);
  ASSERT_TRUE(first);
  // These turns arrive while the first pass hangs. The attempt that is turned away must not mark
  // them as read.
  add_turns({"three", "four"});
  EXPECT_FALSE(consolidate_memories_when_idle(scope));
  answer.set();
  first->wait();
  EXPECT_THAT(run(), Optional(HasSubstr("three")));
}

TEST_F(IdlePass, ThatGetsNoAnswerLeavesItsTurnsToBeMinedAgain) {
  foundation::set_runtime_config("mem_idle_min_seconds", 0);
  // An empty reply is no answer, so the turns stay unread. The list `[]` is an answer without
  // proposals, and after it they count as read.
  proposals = "";
  add_turns({"one", "two"});
  EXPECT_THAT(run(), Optional(HasSubstr("one")));
  proposals = "[]";
  add_turns({"three", "four"});
  EXPECT_THAT(run(), Optional(AllOf(HasSubstr("one"), HasSubstr("three"))));
  add_turns({"five", "six"});
  EXPECT_THAT(run(), Optional(AllOf(HasSubstr("five"), Not(HasSubstr("one")))));
}

}  // namespace
}  // namespace qorvane::context
