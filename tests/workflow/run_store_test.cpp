#include "workflow/store/run_store.hpp"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/event.hpp"
#include "base/text.hpp"
#include "workflow/literal.hpp"

namespace qorvane::workflow {
namespace {

TEST(LiteralValue, Table) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"\"a b\"", "a b"},
      {"'x'", "x"},
      {"true", true},
      {"True", "True"},
      {"42", 42},
      {"-3.5", -3.5},
      {"+5", "+5"},
      {"1e3", "1e3"},
      {".5", ".5"},
      {"5.", "5."},
      {"\"", ""},
      {"  'it''s' ", "it''s"},
      {"99999999999999999999", 1e20},
  };
  for (const auto& [raw, value] : cases) {
    const Json got = literal_value(raw);
    EXPECT_EQ(got, value) << raw;
    EXPECT_EQ(got.is_float(), value.is_float()) << raw;
  }
  EXPECT_TRUE(literal_value("   ").is_null());
  EXPECT_EQ(literal_value("   ", false), Json(""));
  EXPECT_TRUE(literal_value(std::nullopt).is_null());
}

TEST(RunStore, RunsKeepTheirCheckpointsAndTheirLastEvents) {
  EXPECT_TRUE(list_runs().empty());
  EXPECT_TRUE(is_dir(".qorvane"));
  Json run = new_run("zrt", "flow.zrt", Json());
  EXPECT_THAT(run["runId"].str(), testing::MatchesRegex("zrt-[0-9a-f]{12}"));
  EXPECT_EQ(run["status"].str(), "running");
  run = checkpoint(run, "run_started", Json::object({{"path", "flow.zrt"}}));
  for (int event = 0; event < 502; ++event) run = emit(run, "step", Json::object({{"n", event}}));
  const Json stored = *load_run(run["runId"].str());
  EXPECT_EQ(stored["checkpoints"][0]["id"].str(), "cp-0001");
  EXPECT_EQ(stored["checkpoints"][0]["status"].str(), "running");
  ASSERT_EQ(stored["events"].size(), 500u);
  EXPECT_EQ(stored["events"][0]["payload"]["n"].as_int(), 2);
  EXPECT_EQ(stored["events"][499]["seq"].as_int(), 501);
  EXPECT_EQ(stored["events"][498]["seq"].as_int(), 501);
  EXPECT_FALSE(load_run("zrt-000000000000"));
  // The record passed in is never changed.
  const Json before = stored;
  emit(before, "later");
  EXPECT_EQ(before["events"].size(), 500u);
}

TEST(RunStore, NewestFirstAndOtherKeysKept) {
  write_bytes(run_store_path(), R"({"version": 3, "runs": {}})");
  const Json old_run = new_run("zrn", "a.zrn", Json::object({{"x", 1}}));
  advance_clock(5s);
  const Json new_one = new_run("zrt", "b.zrt", Json());
  const std::vector<Json> runs = list_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["runId"], new_one["runId"]);
  EXPECT_EQ(runs[1]["inputs"]["x"].as_int(), 1);
  const std::string written = read_bytes(".qorvane/workflow_runs.json");
  EXPECT_EQ(Json::parse(written)["version"].as_int(), 3);
  EXPECT_EQ(written, Json::parse(written).dump({.indent = 2}) + "\n");  // the layout of a whole rewrite
}

TEST(RunStore, ProcessesSavingAtOnceLoseNoRun) {
  new_run("zrt", "warm.zrt", Json());  // so that both children start from a cached document
  std::vector<pid_t> writers;
  for (int process = 0; process < 2; ++process) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int run = 0; run < 25; ++run) new_run("zrt", fmt::format("p{}-{}.zrt", process, run), Json());
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
  }
  EXPECT_EQ(list_runs().size(), 51u);
}

TEST(RunStore, ADamagedStoreIsSetAsideAndAnUnreadableOneIsNotReplaced) {
  new_run("zrt", "kept.zrt", Json());
  write_bytes(".qorvane/workflow_runs.json", "{\"runs\": {");
  EXPECT_TRUE(list_runs().empty());
  new_run("zrt", "next.zrt", Json());
  EXPECT_EQ(list_runs().size(), 1u);
  bool aside = false;
  for (const Path& entry : list_dir(".qorvane")) aside |= contains(entry.filename().native(), ".corrupt-");
  EXPECT_TRUE(aside);

  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod(".qorvane/workflow_runs.json", 0);
  EXPECT_THROW(new_run("zrt", "lost.zrt", Json()), OsError);
  ::chmod(".qorvane/workflow_runs.json", 0600);
  EXPECT_EQ(list_runs().size(), 1u);
}

TEST(NodeCache, EntriesExpireOnlyWithATimeToLive) {
  cache_set("forever", Json::object({{"v", 1}}));
  cache_set("zero", 2, 0.0);
  cache_set("brief", 3, 10.0);
  EXPECT_EQ((*cache_get("forever"))["v"].as_int(), 1);
  advance_clock(11s);
  EXPECT_EQ(cache_get("zero")->as_int(), 2);
  EXPECT_FALSE(cache_get("brief"));
  EXPECT_FALSE(Json::parse(read_bytes(".qorvane/zrn_cache.json"))["entries"].has("brief"));
  cache_delete("forever");
  EXPECT_FALSE(cache_get("forever"));
}

}  // namespace
}  // namespace qorvane::workflow
