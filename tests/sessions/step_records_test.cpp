/*
 * Checks step records from writing to searching: append_step stores a step's text under a session
 * and agent and sweeps out old files, and search ranks the stored steps against a question and
 * quotes an excerpt. The tests use an empty agent name, which leads to the same file as "primary".
 */
#include "sessions/step_records.hpp"

#include "fixture.hpp"

namespace qorvane::sessions::step_records {
namespace {

std::vector<int64_t> steps_found(const std::string& question) {
  std::vector<int64_t> steps;
  for (const Hit& hit : search("s", "", question, 2000)) steps.push_back(hit.step);
  return steps;
}

TEST(StepRecords, CapFieldsSkipEmptyStepsAndSweepOldFiles) {
  const Path old = record_path("old", "");
  make_dirs(old.parent_path());
  write_bytes(old, "");
  backdate(old, 31 * 24h);
  const Path recent = record_path("recent", "");
  write_bytes(recent, "");
  backdate(recent, 29 * 24h);
  // A link is never followed: neither it nor what it points to goes, however old that is.
  const Path elsewhere = old.parent_path().parent_path() / "elsewhere.jsonl";
  write_bytes(elsewhere, "");
  backdate(elsewhere, 31 * 24h);
  fs::create_symlink(elsewhere, record_path("link", ""));
  EXPECT_FALSE(append_step("s", "", {.reply = " \n"}));
  EXPECT_FALSE(append_step("", "", {.reply = "text"}));
  // The cap counts characters, not bytes: of 300,000 two-byte letters 262,144 stay, and the note
  // reports the other 37,856.
  ASSERT_TRUE(append_step("s", "", {.reply = repeat("é", 300'000)}));
  EXPECT_TRUE(
      stored(record_path("s", "primary"))["reply"].str().ends_with("é\n[record truncated: 37856 more characters]"));
  EXPECT_FALSE(path_exists(old));
  EXPECT_TRUE(path_exists(recent));
  EXPECT_TRUE(is_link(record_path("link", "")) && path_exists(elsewhere));
}

TEST(StepRecords, RankByTermsThenByRecency) {
  int64_t number = 0;
  for (const char* reply : {"FS.READ did fail", "already failed", "failed to read", "fail", "缓存失效了"}) {
    append_step("s", "", {.number = ++number, .reply = reply});
  }
  // Step 2 matches inside words ("already", "failed") and ties with step 3, so the later one
  // leads. Step 4 has "fail" alone and is not found.
  EXPECT_EQ(steps_found("Why did fs.read fail?"), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(steps_found("为什么缓存失效"), std::vector<int64_t>{5});
  // Step 5 does contain 了, but a single character is too little to search by.
  EXPECT_TRUE(steps_found("why did a 了").empty());
}

TEST(StepRecords, QuoteAWindowAroundTheFirstTerm) {
  const std::string padding = repeat("é", 1000);
  append_step("middle", "", {.reply = padding + "needle" + padding});
  append_step("end", "", {.reply = padding + "needle"});
  // The excerpt is 400 characters long, 100 + 6 + 294. When the text ends at the term, the window
  // reaches further back instead, 394 + 6.
  EXPECT_EQ(search("middle", "", "needle", 0).at(0).excerpt,
            "…" + repeat("é", 100) + "needle" + repeat("é", 294) + "…");
  EXPECT_EQ(search("end", "", "needle", 0).at(0).excerpt, "…" + repeat("é", 394) + "needle");
}

}  // namespace
}  // namespace qorvane::sessions::step_records
