/*
 * Drives the tools that edit, write, delete and compare files through the registry, and checks
 * both the returned fields and what is left on disk. A change can be stopped because its text does
 * not match, its path lies outside the contract, the file has changed meanwhile or, in enforce
 * mode, the user does not agree. That user is a callback installed by ask, which the tests let
 * refuse, approve or alter the file while the prompt is open.
 */
#include "base/env.hpp"
#include "base/process.hpp"
#include "file_tools_fixture.hpp"
#include "foundation/runtime_config.hpp"
#include "safety/policy_config.hpp"
#include "tools/coordination/coordinator.hpp"

namespace qorvane::tools {
namespace {

/// Makes a shell script the first program of that name on the search path.
void install_program(const std::string& name, const std::string& script) {
  const Path program = put_file(test::sandbox() / "bin" / name, "#!/bin/sh\n" + script);
  fs::permissions(program, fs::perms::owner_all);
  // The directory goes in front of the old search path, so the script hides an installed program
  // of the same name.
  env::set("PATH", program.parent_path().native() + ":" + env::get("PATH"));
}

Json replacement(const char* from, const char* to) { return Json::object({{"old_string", from}, {"new_string", to}}); }

TEST_F(FileTools, EditReplacesExactlyOrFuzzilyAndRefusesDoubt) {
  const std::string path = put_file("a.txt", "x = 1\n    if a:\nx = 1\n");
  const Json doubled = edit("a.txt", "x = 1", "y");
  EXPECT_THAT(doubled["error"].str(), StartsWith("old_string appears 2 times (not unique)."));
  EXPECT_EQ(doubled["first_at_lines"], Json::array({1, 3}));
  EXPECT_THAT(edit("a.txt", "if b:", "y")["error"].str(), HasSubstr("matching). Closest match is line 2"));

  // A tab does not equal four spaces, so the match succeeds on trimmed lines. The whole line is
  // replaced, and its indentation is missing from the result below.
  EXPECT_EQ(edit("a.txt", "\tif a:", "if b:")["result"], "Edited a.txt (fuzzy match: line-trimmed)");
  EXPECT_EQ(edit("a.txt", "1→x = 1", "1→y", true)["result"], "Replaced 2 occurrence(s) in " + path);
  EXPECT_EQ(read_bytes(path), "y\nif b:\ny\n");

  // A lone E9 byte at the end is not valid UTF-8, so the edit is refused although "caf" occurs in
  // the file.
  put_file(path, "caf\xE9");
  EXPECT_THAT(edit("a.txt", "caf", "tea")["error"].str(), StartsWith("UnicodeDecodeError"));
}

TEST_F(FileTools, ABatchIsAllOrNothing) {
  put_file("a.txt", "one two");
  const auto batch = [&](const Json& edits) { return call("fs.multi_edit", {{"path", "a.txt"}, {"edits", edits}}); };
  // Each edit is tried on the result of those before it: "1 two" exists only once edit 1 has been
  // applied, so edit 3 counts as matching although edit 2 fails. Edits are numbered from 1.
  EXPECT_EQ(batch(Json::array({replacement("one", "1"), replacement("zzz", "?"), replacement("1 two", "3")}))["error"],
            "edit #2: old_string not found (tried exact, whitespace- and indentation-tolerant matching) Edits [1, 3] "
            "match and would apply; re-send the batch with only edit #2 corrected.");
  EXPECT_EQ(read_bytes("a.txt"), "one two");

  EXPECT_THAT(
      column(batch(Json::array({replacement("one", "1"), replacement("1  two", "3")})), "match", "edits_applied"),
      ElementsAre("exact", "whitespace-normalized"));
  EXPECT_EQ(read_bytes("a.txt"), "3");
}

TEST_F(FileTools, WriteCreatesParentsAndReportsNoChange) {
  const auto write = [&] { return call("fs.write", {{"path", "a/b/c.txt"}, {"content", "é\n"}}); };
  EXPECT_EQ(write()["result"], fmt::format("created {}/a/b/c.txt (3 bytes) [created dir: a, a/b]", ctx.cwd));
  const Json again = write();
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["diff"], "(no differences)");
}

TEST_F(FileTools, AWriteIsFormattedAndChecked) {
  // Called with -w, the script rewrites the file as "tidy"; otherwise it prints 3000 zeros and
  // fails, which is more than the 2000 characters of diagnostics that are kept.
  install_program("gofmt", R"(if [ "$1" = -w ]; then echo tidy > "$2"; else printf '%03000d' 0; exit 1; fi)");
  // An attached actor switches the check for foreign changes on. The edit below would be refused
  // if the formatter's rewrite counted as one.
  get_coord().attach_actor("peer");
  const Json result = call("fs.write", {{"path", "a.go"}, {"content", "mess"}});
  EXPECT_THAT(result["diff"].str(), EndsWith("+tidy\n"));
  EXPECT_THAT(result["result"].str(), EndsWith("(5 bytes)\n\n[DIAGNOSTICS — errors detected in your edit; fix them]\n" +
                                               repeat("0", 2000) + "\n…(truncated)"));
  // The formatter's change is our own, and an edit is never formatted.
  EXPECT_EQ(edit("a.go", "tidy", "edited")["ok"], true);
  EXPECT_EQ(read_bytes("a.go"), "edited\n");

  foundation::set_runtime_config("auto_format", false);
  call("fs.write", {{"path", "a.go"}, {"content", "mess"}});
  EXPECT_EQ(read_bytes("a.go"), "mess");
}

TEST_F(FileTools, AWriteThatNeedsApprovalWaitsForAYes) {
  ASSERT_TRUE(safety::set_mode("enforce"));
  put_file("a.txt", "old\n");
  EXPECT_EQ(edit("a.txt", "old", "new")["error"], "Write requires approval but no approval channel is available");
  ask([](const std::string&) { return false; });
  EXPECT_EQ(edit("a.txt", "old", "new")["_user_denied"], true);
  EXPECT_EQ(read_bytes("a.txt"), "old\n");
  // The answer is yes only if the preview ends with the diff, so the successful edit also proves
  // what the user was shown.
  ask([](const std::string& preview) { return preview.ends_with("-old\n+new\n"); });
  EXPECT_EQ(edit("a.txt", "old", "new")["ok"], true);
}

TEST_F(FileTools, WhatTheUserChangesDuringThePromptSurvives) {
  ASSERT_TRUE(safety::set_mode("enforce"));
  // The file is created or extended during each prompt, and the answer is still yes. All three
  // calls must notice this, which leaves three lines at the end.
  ask([](const std::string&) {
    append_bytes("a.txt", "mine\n");
    return true;
  });
  EXPECT_THAT(call("fs.write", {{"path", "a.txt"}, {"content", "x"}})["error"].str(),
              HasSubstr("while awaiting approval"));
  EXPECT_THAT(edit("a.txt", "mine", "x")["error"].str(), HasSubstr("while awaiting approval"));
  EXPECT_EQ(call("fs.delete", {{"path", "a.txt"}})["error"],
            "Delete target changed while awaiting approval; review again");
  EXPECT_EQ(read_bytes("a.txt"), "mine\nmine\nmine\n");
}

TEST_F(FileTools, AContractConfinesChangesToItsScope) {
  ctx.state->set("_contract", Json::parse(R"({"scope": {"paths": ["src"]}})"));
  make_dirs("src");
  fs::create_directory_symlink("..", "src/up");
  // The name src2 merely begins with "src", and src/up is a link that leads back out, so comparing
  // path prefixes as text would accept both.
  for (const char* outside : {"src2/a.txt", "src/up/a.txt"}) {
    EXPECT_THAT(call("fs.write", {{"path", outside}, {"content", ""}})["error"].str(),
                HasSubstr("your contract declares (src)"));
  }
  EXPECT_EQ(call("fs.write", {{"path", "src/a.txt"}, {"content", ""}})["ok"], true);
}

TEST_F(FileTools, DeleteShowsAllThatGoesAndFollowsNoLink) {
  put_file("kept/file", "");
  put_file("dir/sub/b", "");
  fs::create_directory_symlink("../kept", "dir/link");
  // The four entries are dir itself, sub, sub/b and the link; the file behind the link is not
  // counted.
  EXPECT_EQ(call("fs.delete", {{"path", "dir"}})["entries"], 4);
  EXPECT_THAT(call("fs.delete", {{"path", "dir/link"}})["error"].str(), StartsWith("Deletion requires approval"));

  std::string shown;
  ask([&](const std::string& preview) { return !(shown = preview).empty(); });
  // The process now stands inside the directory to be deleted, while ctx.cwd still names the
  // parent from which "dir" is resolved. The relative paths checked after the deletion work
  // because the session has moved back there.
  change_dir("dir/sub");
  const Json result = call("fs.delete", {{"path", "dir"}, {"recursive", true}});
  EXPECT_EQ(shown,
            "DELETE directory: " + ctx.cwd + "/dir\nEntries: 4\nContents:\n  - ./\n  - sub/\n  - link\n  - sub/b");
  EXPECT_THAT(result["result"].str(), EndsWith("/dir/sub was inside it; the session moved to " + ctx.cwd + "."));
  EXPECT_FALSE(entry_exists("dir"));
  EXPECT_TRUE(is_file("kept/file"));
}

TEST_F(FileTools, DiffComparesTextsOrAsksGit) {
  put_file("a.txt", "one\n");
  // The texts differ only in the line end after "one", and that alone must show as a change.
  EXPECT_EQ(call("fs.diff", {{"path", "a.txt"}, {"b_text", "one"}})["result"],
            "--- a.txt\n+++ <inline>\n@@ -1 +1 @@\n-one\n+one\n");
  EXPECT_THAT(call("fs.diff", {{"a", "a.txt"}, {"b", "none"}})["error"].str(), StartsWith("read b: "));
  EXPECT_EQ(call("fs.diff", {{"a", "a.txt"}})["error"], "provide either 'b' or 'b_text'");

  const std::string outside = call("fs.diff", {{"path", "a.txt"}})["error"].str();
  EXPECT_THAT(outside, EndsWith("Not a git repository. Use --no-index to compare two paths outside a working tree\n"
                                "To compare without git, give 'b' or 'b_text'."));

  // The file is staged but not committed, so the diff compares the working tree with the index.
  ASSERT_TRUE(run_process({"sh", "-c", "git init -q && git add a.txt"}).ok());
  EXPECT_EQ(call("fs.diff", {{"path", "a.txt"}})["result"], "(no differences)");
  EXPECT_EQ(call("fs.diff", {{"path", "nope.txt"}})["error"], "Path not found: nope.txt");
  put_file("a.txt", "two\n");
  EXPECT_THAT(call("fs.diff", {{"path", "a.txt"}})["result"].str(), EndsWith("-one\n+two\n"));
}

}  // namespace
}  // namespace qorvane::tools
