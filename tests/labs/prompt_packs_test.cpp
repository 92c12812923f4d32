/*
 * Exercises skill patches and prompt packs through real files, checking both returned messages and
 * the bytes left on disk. A skill patch is drafted, applied and discarded by the id that drafting
 * returns, and each of those steps finds its data again from that id alone. A prompt candidate is
 * exported to a pack file and installed back under a new record. Malformed input is refused with
 * an exception when a skill patch is drafted, but with an outcome message when a pack is
 * installed.
 */
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "labs/prompt/candidates.hpp"
#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/packs.hpp"
#include "labs/prompt/skill_patches.hpp"
#include "support/sandbox.hpp"

namespace qorvane::labs::prompt_opt {
namespace {

// Gives each test a fresh skill with one Markdown file and one Python file, since the tests
// rewrite both.
class SkillPatches : public testing::Test {
 protected:
  void SetUp() override {
    foundation::configure_account("");
    skill = test::put_file(foundation::skills_dir() / "notes/SKILL.md", "# Notes\nWrite notes.\n");
    code = test::put_file(foundation::skills_dir() / "notes/skill.py", "def run():\n    return 1\n");
  }
  Path skill, code;
};

TEST_F(SkillPatches, AppendTwiceKeepsOneBlockAndDiscardRestoresTheFile) {
  // Read before the first apply, so the last check compares against text no patch has touched.
  const std::string original = *read_text(skill);
  const std::string id =
      draft_skill_patch({.skill_name = "notes", .patch = "Date every note.", .feedback_id = "f"})["id"].str();
  ASSERT_TRUE(apply_skill_patch(id).ok);
  // Applying the same id again must replace its block, not add a second one.
  ASSERT_TRUE(apply_skill_patch(id, true).ok);
  EXPECT_EQ(count_of(*read_text(skill), "<skill_opt_patch>"), 1u);
  // The rationale carries a complete pair of patch markers. Reading the draft back must still
  // yield "Other." and not the "no" between those markers.
  const std::string other = draft_skill_patch({.skill_name = "notes",
                                               .patch = "Other.",
                                               .rationale = "<skill_opt_patch>no</skill_opt_patch>",
                                               .feedback_id = "g"})["id"]
                                .str();
  EXPECT_EQ(read_skill_patch(other)["patch"].str(), "Other.");
  EXPECT_TRUE(discard_skill_patch(other).ok);  // never applied: the first patch's block stays
  EXPECT_TRUE(contains(*read_text(skill), "Date every note."));
  EXPECT_EQ(discard_skill_patch(id).message,
            fmt::format("Skill patch {} discarded. notes/SKILL.md restored. Skill reloaded.", id));
  EXPECT_EQ(*read_text(skill), original);
}

TEST_F(SkillPatches, ReplaceAndItsRefusals) {
  // Leaving the mode at its default is refused for skill.py, while the replace drafts below are
  // accepted for the same file.
  EXPECT_THROW(draft_skill_patch({.skill_name = "notes", .skill_file = "skill.py", .patch = "x", .feedback_id = "f"}),
               ValueError);
  // Covers a hidden name, a name with a separator, an absolute file and a file that climbs out of
  // the skill. The refusal comes at drafting, so no id exists that could be applied.
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {".hidden", "SKILL.md"}, {"a/b", "SKILL.md"}, {"notes", "/etc/passwd"}, {"notes", "../other/SKILL.md"}}) {
    EXPECT_THROW(draft_skill_patch({.skill_name = name, .skill_file = file, .patch = "x", .feedback_id = "f"}),
                 ValueError)
        << name << " " << file;
  }
  // Returns the draft's id. The search text varies while the replacement stays fixed, and drafting
  // does not look for the text in the file.
  const auto replace = [](std::string old_text) {
    return draft_skill_patch({.skill_name = "notes",
                              .skill_file = "skill.py",
                              .mode = "replace",
                              .feedback_id = "f",
                              .old_string = std::move(old_text),
                              .new_string = "    return 2"})["id"]
        .str();
  };
  const std::string good = replace("    return 1");
  EXPECT_EQ(read_skill_patch(good)["old_string"].str(), "    return 1");
  EXPECT_TRUE(apply_skill_patch(good).ok);
  EXPECT_EQ(*read_text(code), "def run():\n    return 2\n");
  // "gone" occurs nowhere in skill.py, and this only comes out on applying, as a message and not
  // as an exception.
  EXPECT_TRUE(apply_skill_patch(replace("gone")).message.starts_with("old_string not found"));
  // Discarding restores from this backup, so without it the patch can only report the problem.
  remove_file(candidate_file(good, ".backup"));
  EXPECT_TRUE(discard_skill_patch(good).message.starts_with("No backup found for patch"));
}

TEST_F(SkillPatches, APackTravelsAsADraftCandidate) {
  const std::string id = draft_candidate("f", "Keep replies short.", "Too wordy.")["id"].str();
  const Outcome exported = export_pack(id, "out/pack.md");
  // On success the message is the path of the written pack, so it must be checked before it is
  // read as a file name.
  ASSERT_TRUE(exported.ok) << exported.message;
  const std::string text = *read_text(exported.message);
  EXPECT_TRUE(text.starts_with("---\nkind: qorvane-prompt-pack\n"));
  EXPECT_EQ(count_of(text, "<prompt_opt_patch>"), 1u);

  const Installed installed = install_pack("out/pack.md");
  ASSERT_TRUE(installed.outcome.ok) << installed.outcome.message;
  EXPECT_EQ(installed.outcome.message,
            fmt::format("Pack installed as candidate {0}. Run /prompt apply {0} to activate.", installed.candidate_id));
  EXPECT_EQ(read_candidate(installed.candidate_id)["patch"].str(), "Keep replies short.");
  // Installing stops at a draft: the text has to be applied separately before it takes effect.
  EXPECT_EQ(read_candidate(installed.candidate_id)["status"].str(), "draft");

  // Each row has one defect, running from the front matter through the kind to the block itself.
  // The last row's inner marker has no closing bracket, yet it still counts as nested.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"no front matter", "Invalid pack: missing frontmatter."},
      {"---\nkind: other\n---\n", "Invalid pack: kind must be 'qorvane-prompt-pack', got 'other'."},
      {"---\nkind: qorvane-prompt-pack\n---\nnone", "Invalid pack: no <prompt_opt_patch> block found."},
      {"---\nkind: "
       "qorvane-prompt-pack\n---\n<prompt_opt_patch>a</prompt_opt_patch><prompt_opt_patch>b</prompt_opt_patch>",
       "Invalid pack: expected exactly one prompt patch block."},
      {"---\nkind: qorvane-prompt-pack\n---\n<prompt_opt_patch> </prompt_opt_patch>",
       "Invalid pack: prompt patch is empty."},
      {"---\nkind: qorvane-prompt-pack\n---\n<prompt_opt_patch><prompt_opt_patch x</prompt_opt_patch>",
       "Invalid pack: nested prompt patch markers are not allowed."},
  };
  for (const auto& [content, message] : bad) {
    test::put_file("bad.md", content);
    EXPECT_EQ(install_pack("bad.md").outcome.message, message) << content;
  }
}

}  // namespace
}  // namespace qorvane::labs::prompt_opt
