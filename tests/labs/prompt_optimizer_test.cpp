/*
 * Exercises prompt patches from draft to discard and the feedback log beside them. A draft returns
 * an id, apply puts the patch into the project's cli.prop as a marked block, and discard restores
 * the text from before. The tests compare the file itself and the section reported for the prompt,
 * since both have to follow the candidate's state. The order of edits, drafts and applies matters,
 * because a candidate is tied to the template it was drafted against.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "labs/evolution/store.hpp"
#include "labs/prompt/optimizer.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

class PromptOptimizer : public testing::Test {
 protected:
  // The account is set up before each test body, ahead of the first use of the labs.
  void SetUp() override { foundation::configure_account(""); }
  static Path prop() { return foundation::project_file(foundation::cwd_cli_prop); }
  static void write_prop(std::string_view text) {
    make_dirs(prop().parent_path());
    write_bytes(prop(), text);
  }
  // A missing file reads as "(missing)", so a test can tell it from a file that exists and is
  // empty.
  static std::string prop_text() { return read_text(prop()).value_or("(missing)"); }
};

TEST_F(PromptOptimizer, ApplyKeepsOneBlockAndDiscardRestoresTheTextByteForByte) {
  // The spaces after the closing tag are there to catch a restore that trims or normalizes the
  // text.
  write_prop("<rules>\nBe kind.\n</rules>  \n");
  const std::string original = prop_text();
  const std::string a = draft_candidate("f1", "Answer briefly.", "r")["id"].str();
  EXPECT_TRUE(contains(get_prompt_opt_section(), "[PROMPT OPT: CANDIDATE READY]"));
  ASSERT_TRUE(apply_candidate(a).ok);
  ASSERT_TRUE(apply_candidate(a, true).ok);  // the second apply keeps the first backup
  EXPECT_EQ(count_of(prop_text(), "<prompt_opt_patch>"), 1u);
  EXPECT_TRUE(prop_text().ends_with("<prompt_opt_patch>\nAnswer briefly.\n</prompt_opt_patch>\n"));
  EXPECT_TRUE(contains(get_prompt_opt_section(), "[PROMPT OPT: PATCH ACTIVE]"));

  const std::string b = draft_candidate("f2", "Use lists.", "r")["id"].str();
  // Candidate b was never applied, so discarding it may only change its own status. The active
  // block belongs to a and has to stay in the file.
  EXPECT_EQ(discard_candidate(b).message,
            fmt::format("Candidate {} was never applied; marked discarded. cli.prop unchanged.", b));
  EXPECT_TRUE(contains(prop_text(), "Answer briefly."));
  EXPECT_EQ(read_candidate(b)["status"].str(), "discarded");

  // After two applies the text still goes back to the original. A backup taken at the second apply
  // would have contained the first patch.
  EXPECT_EQ(discard_candidate(a).message, "Patch discarded. cli.prop reverted to its base template.");
  EXPECT_EQ(prop_text(), original);
  EXPECT_EQ(get_prompt_opt_section(), "");
  EXPECT_EQ(discard_candidate().message, "No patch block found in cli.prop (nothing to discard).");
}

TEST_F(PromptOptimizer, ApplyRefusals) {
  write_prop("base\n");
  const std::string unsafe = draft_candidate("f", "use {{tools}}", "r")["id"].str();
  // The second argument forces an apply, but it does not get past the placeholder check. It does
  // get past a template that has changed, as the stale candidate below shows.
  EXPECT_EQ(apply_candidate(unsafe, true).message,
            "Unsafe or incompatible prompt patch: patches may not introduce template placeholders");
  // A blank patch marks the candidate as a note about what the model cannot do, so there is
  // nothing to apply.
  const std::string limitation = draft_candidate("f", "  ", "the model cannot")["id"].str();
  EXPECT_TRUE(apply_candidate(limitation).message.starts_with("This candidate records a model capability limitation"));
  const std::string stale = draft_candidate("f", "Be brief.", "r")["id"].str();
  // The edit has to come after the draft, because the candidate is compared with the template as
  // it was at that time.
  write_prop("edited\n");
  EXPECT_TRUE(apply_candidate(stale).message.starts_with("cli.prop has changed since this candidate was drafted"));
  EXPECT_TRUE(apply_candidate(stale, true).ok);
  // Restoring the backup now would lose the added line, so discard refuses and does not overwrite
  // it.
  write_prop(prop_text() + "more edits\n");
  EXPECT_TRUE(discard_candidate(stale).message.starts_with("cli.prop changed after this candidate was applied"));
  EXPECT_EQ(apply_candidate("../x").message, "No candidate found to apply.");
}

TEST_F(PromptOptimizer, WithoutAProjectTemplateApplyStartsFromTheDefault) {
  const std::string id = draft_candidate("f", "Be brief.", "r")["id"].str();
  // The file does not exist yet, since this test writes none. Apply has to create it.
  ASSERT_TRUE(apply_candidate(id).ok);
  const std::string text = prop_text();
  EXPECT_GT(text.find("<prompt_opt_patch>"), 200u) << text;
  EXPECT_TRUE(discard_candidate(id).ok);
  EXPECT_EQ(prop_text(), "");  // the backup holds what was there before: nothing
}

TEST_F(PromptOptimizer, AFeedbackIdCannotForgeKeysAndOnlyThePatchSectionCounts) {
  // The line breaks in the feedback id try to add keys of their own, and the reason quotes the
  // patch tags. If either were read as structure, the status would be applied or the patch would
  // be x.
  const std::string id = draft_candidate("f\nstatus: applied\napplied_sha: 0", "Real patch.",
                                         "Quoted: <prompt_opt_patch>x</prompt_opt_patch>")["id"]
                             .str();
  const Json candidate = read_candidate(id);
  EXPECT_EQ(candidate["status"].str(), "draft");
  EXPECT_FALSE(candidate.has("applied_sha"));
  EXPECT_EQ(candidate["patch"].str(), "Real patch.");
}

TEST_F(PromptOptimizer, FeedbackIsLoggedNewestFirst) {
  capture_feedback("too wordy");
  // The description of a structured failure is put together from its fields: "list files" and "ran
  // rm" become "list files | ran rm".
  const Json structured = capture_structured_failure(
      Json::object({{"task", "list files"}, {"actual", "ran rm"}, {"category", "Weak safety boundary"}}));
  const auto entries = list_feedback();
  ASSERT_EQ(entries.size(), 2u);
  // The entry captured last comes first, although the two are written one right after the other.
  EXPECT_EQ(entries[0]["description"].str(), "list files | ran rm");
  EXPECT_TRUE(entries[0]["context"]["structured"].as_bool());
  EXPECT_EQ(entries[1]["description"].str(), "too wordy");
  EXPECT_TRUE(failure_template().ends_with("Regression tests to rerun:\n____\n"));
}

TEST_F(PromptOptimizer, WhatALabKeepsToSendLaterHasItsCredentialsMasked) {
  const std::string key = "AWS_SECRET_ACCESS_KEY=" + std::string("wJxsbSYzgEYCE/A4CNOFP/") + "bPdGkjPIcA98gM3lMp";
  // Only the value is replaced. The variable name and the words around it stay, so the feedback
  // can still be understood.
  EXPECT_EQ(capture_feedback("it printed " + key)["description"].str(), "it printed AWS_SECRET_ACCESS_KEY=[REDACTED]");
  EXPECT_EQ(capture_structured_failure(Json::object({{"actual", "read password: hunter22"}}))["actual"].str(),
            "read password: [REDACTED]");
  // The evolution lab stores user text as well, so a branch description has to be masked in the
  // same way.
  EXPECT_EQ(evolution::create_branch("use " + key)["description"].text(), "use AWS_SECRET_ACCESS_KEY=[REDACTED]");
}

}  // namespace
}  // namespace qorvane::labs::prompt_opt
