/*
 * Parses checklist text and writes it back, runs checks against files, then drives both through
 * the retask.create and retask.update tools. The tool tests read a call's outcome through
 * error_of, which is empty on success. Within a test the order of calls counts, as each works on
 * what the earlier ones left.
 */
#include "safety/private_files.hpp"
#include "support/sandbox.hpp"
#include "tool_fixture.hpp"
#include "work/retask_checks.hpp"

namespace qorvane::work::retask {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(RetaskFormat, KeepsWhatAPersonWrote) {
  const std::string text =
      "# Keys\ngoal: It works\n\nA remark.\n\n"
      "[!] t1 Make a key\n    Go there.\n\n      indented\n    \\note: not a note\n    [x] t9 not a task\n"
      "    check: contains .env KEY=\n    note: rejected\n\n"
      "[ ] t2 Use it\n    after: t1\n";
  const Checklist list = parse(text);
  ASSERT_EQ(list.tasks.size(), 2u);
  // The four columns of task indent go and deeper indent stays, so six spaces leave two. The
  // backslash keeps a would-be note as description, and an indented [x] line opens no task.
  EXPECT_EQ(list.tasks[0].description, "Go there.\n\n  indented\nnote: not a note\n[x] t9 not a task");
  EXPECT_EQ(serialize(list), text);
  EXPECT_THROW(parse("[z] t1 Title"), ValueError);
  EXPECT_THROW(parse("[ ] t1 One\n[ ] t1 Two"), ValueError);
}

TEST(RetaskChecks, NameTheGapAndObeyPrivateFiles) {
  // KEY= stands on the second line, so ^ has to match at a line start, not just at the start of
  // the file. The length check counts 5 + 1 + 7 = 13 characters, without the final newline.
  test::put_file("my notes.txt", "first\nKEY=abc\n");
  safety::private_files::set_rule(test::put_file("secret", "KEY=abc"), {.no_read = true});
  const std::vector<std::pair<const char*, const char*>> cases{
      {"matches 'my notes.txt' ^KEY=\\w+$", ""},
      {"review the screenshot", ""},
      {"file_exists gone", "gone does not exist"},
      {"contains \"my notes.txt\" two words", "my notes.txt does not contain 'two words'"},
      {"min_length \"my notes.txt\" 50", "my notes.txt has 13 of 50 characters"},
      {"contains secret KEY=", "Access denied by private file permissions."},
  };
  for (const auto& [check, gap] : cases) EXPECT_EQ(join(run_checks({.checks = {check}}, current_dir()), ""), gap);
}

using RetaskTools = WorkTools;

TEST_F(RetaskTools, DoneIsEarnedByTheChecks) {
  ASSERT_EQ(error_of("retask.create", R"({"title": "Set up: keys", "tasks": [
      {"title": "Key", "checks": ["file_exists .env"]}, {"title": "Look", "checks": ["review page"], "after": ["t1"]}]})"),
            "");
  EXPECT_THAT(error_of("retask.update", R"({"id": "t2", "status": "done", "note": "n"})"), HasSubstr("comes after t1"));
  // The failed check also changes state: t1 becomes rejected and stays the current task.
  EXPECT_EQ(error_of("retask.update", R"({"id": "t1", "status": "done"})"),
            "task 't1' was rejected: .env does not exist");
  EXPECT_THAT(context_block(), HasSubstr("Current task [t1] (rejected): Key"));

  test::put_file(".env", "");
  EXPECT_EQ(claim_done("set-up-keys.retask", "t1").status, Status::done);
  // A review check leaves nothing to test by program, so the claim stops at submitted until a note
  // comes with it.
  EXPECT_EQ(claim_done("set-up-keys.retask", "t2").status, Status::submitted);
  EXPECT_THAT(error_of("retask.update", R"({"id": "t2", "status": "done"})"), HasSubstr("give a note"));
  EXPECT_EQ(error_of("retask.update", R"({"id": "t2", "status": "done", "note": "saw it"})"), "");
  EXPECT_FALSE(find_active());
}

TEST_F(RetaskTools, WriteOnlyNewSoundChecklistsInsideTheWorkspace) {
  test::put_file("old.retask", "# Old\n");
  // A path through this link looks local but leads out, so links have to be followed before the
  // workspace test.
  fs::create_directory_symlink(test::sandbox(), "out");
  const auto create = [&](const char* path, const char* task) {
    return error_of("retask.create", fmt::format(R"({{"title": "T", "path": "{}", "tasks": [{}]}})", path, task));
  };
  const char* sound = R"({"title": "a"})";
  EXPECT_THAT(create("run.sh", sound), HasSubstr("must end in .retask"));
  EXPECT_THAT(create("out/a.retask", sound), HasSubstr("inside the workspace"));
  EXPECT_THAT(create("old.retask", sound), HasSubstr("already exists"));
  EXPECT_THAT(create("a.retask", R"({"title": "a", "checks": ["run rm"]})"), HasSubstr("bad check"));
  // The only task here is itself t1, so it would wait for itself.
  EXPECT_THAT(create("a.retask", R"({"title": "a", "after": ["t1"]})"), HasSubstr("without a cycle"));
  EXPECT_THAT(find_all(), ElementsAre(current_dir() / "old.retask"));
}

}  // namespace
}  // namespace qorvane::work::retask
