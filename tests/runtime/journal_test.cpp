/*
 * Checks the journal, a file with one JSON record per line. New records continue the sequence
 * number of the last whole one, and a search back through admissions and endings finds the task
 * that a dead run left behind. Acknowledging a task takes it out of that search.
 */
#include "runtime/journal.hpp"

#include <unistd.h>

#include "support/sandbox.hpp"

namespace qorvane::runtime::journal {
namespace {

const Path file = ".qorvane/events.jsonl";

Json last_record() { return Json::parse(split_lines(read_bytes(file)).back()); }

TEST(Journal, ContinuesAfterALongRecordAndATornOne) {
  // The record is long and a torn line follows it, so number 41 has to be found far from the end
  // of the file.
  const Json long_record = Json::object({{"seq", 41}, {"output", std::string(300'000, 'x')}});
  test::put_file(file, long_record.dump() + "\n{\"seq\": 4");
  EXPECT_EQ(append("tool_result", Json::object({{"name", "x"}, {"call_id", ""}, {"ok", false}})), 42);
  EXPECT_THAT(last_record().keys(),
              testing::ElementsAre("event_id", "seq", "type", "ts", "name", "call_id", "ok", "_schema_gap"));
  EXPECT_THAT(last_record()["_schema_gap"].strings(), testing::ElementsAre("call_id"));
}

TEST(Journal, FindsTheNewestRunThatNeverEnded) {
  const auto admit = [](const char* text, const char* run) {
    append("prompt_admitted", Json::object({{"text", text}, {"run_id", run}}).merge(owner_fields()));
  };
  EXPECT_FALSE(last_incomplete_task());
  admit("old style", "");
  admit("crashed", "r1");
  admit("clean", "r2");
  // Pushes the admissions away from the end, so the search has to reach further back.
  append("note", Json::object({{"text", std::string(200'000, 'x')}}));
  append("turn_ended", Json::object({{"reason", "completed"}, {"run_id", "r2"}}));

  for (const char* expected : {"crashed", "old style"}) {
    const Json admission = last_incomplete_task().value();
    EXPECT_EQ(admission["text"].str(), expected);
    EXPECT_FALSE(owner_process_is_alive(admission));
    acknowledge_incomplete(admission);
  }
  EXPECT_FALSE(last_incomplete_task());
  EXPECT_TRUE(owner_process_is_alive(owner_fields().set("pid", getppid())));
  // A process on another host cannot be checked by its pid, so it counts as alive.
  EXPECT_TRUE(owner_process_is_alive(owner_fields().set("hostname", "elsewhere.invalid")));
}

TEST(Journal, NeverWritesThroughADanglingLink) {
  make_dirs(".qorvane");
  fs::create_symlink(test::sandbox() / "target", file);
  EXPECT_EQ(append("note"), -1);
  EXPECT_FALSE(path_exists(test::sandbox() / "target"));
}

}  // namespace
}  // namespace qorvane::runtime::journal
