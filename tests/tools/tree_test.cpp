/*
 * Runs fs.glob, fs.grep and fs.ls over a small directory tree, and TreeWalk directly for its
 * limits. The constructor builds the same tree for each test, and tests add the special files they
 * need. Many expectations are paths joined by blanks, so they fix the order of results as well as
 * the choice.
 */
#include <sys/stat.h>

#include "file_tools_fixture.hpp"
#include "safety/private_files.hpp"
#include "tools/tree/walk.hpp"

namespace qorvane::tools {
namespace {

class Tree : public FileTools {
 protected:
  Tree() {
    for (const char* name : {"a.py", "b.min.js", "src/c.py", "src/deep/d.py", "src/e.ts", "node_modules/m/f.py"}) {
      put_file(name, "first\nneedle\n");
    }
    fs::create_directory_symlink("src", "link");
  }

  Json grep(runtime::ToolFields more) {
    // Fields in more replace the default pattern, which the regex tests rely on.
    return runtime::get_registry().invoke("fs.grep", Json::object({{"pattern", "needle"}}).merge(Json::object(more)),
                                          ctx);
  }
  std::string files_with_needle(runtime::ToolFields more) { return join(column(grep(more), "file"), " "); }
};

TEST_F(Tree, GlobMatchesByDepthAndListsDirectoriesFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.py", "a.py"},
      {"**/*.py", "a.py src/c.py src/deep/d.py"},
      {"src/*", "src/deep src/c.py src/e.ts"},
      {"src/?.ts, src/deep/*", "src/deep/d.py src/e.ts"},
      {"[a].py,missing/*", ""},
  };
  for (const auto& [pattern, paths] : cases) {
    EXPECT_EQ(join(column(call("fs.glob", {{"pattern", pattern}}), "path"), " "), paths);
  }
  EXPECT_EQ(call("fs.glob", {{"pattern", "**/*.py"}, {"max_results", 1}})["note"],
            "2 more match(es) - continue with offset=1");
}

TEST_F(Tree, GrepChoosesItsFiles) {
  // The agent's own journal and saved outputs would echo back every earlier search.
  put_file(".qorvane/events.jsonl", "needle\n");
  put_file(".qorvane/outputs/0123.txt", "needle\n");
  EXPECT_EQ(files_with_needle({}), "a.py src/c.py src/e.ts src/deep/d.py");
  // Unlike in fs.glob, a bare "*.py" given as include matches at any depth.
  EXPECT_EQ(files_with_needle({{"include", "*.py"}, {"exclude", "src/c*"}}), "a.py src/deep/d.py");
  EXPECT_EQ(files_with_needle({{"glob", "src/*.py"}}), "src/c.py");
  // Naming a place overrides the default exclusions, and a file named directly is searched even
  // when it exceeds max_file_size.
  EXPECT_EQ(files_with_needle({{"path", "node_modules"}}), "node_modules/m/f.py");
  EXPECT_EQ(files_with_needle({{"path", ".qorvane"}}), ".qorvane/events.jsonl .qorvane/outputs/0123.txt");
  EXPECT_EQ(files_with_needle({{"path", "b.min.js"}, {"max_file_size", 1}}), "b.min.js");
  EXPECT_THAT(grep({{"pattern", "("}})["error"].str(), StartsWith("Invalid regex: "));
}

TEST_F(Tree, GrepMatchesLineByLine) {
  put_file("t.txt",
           "ab\r\n\n cd \n\xFF"
           "AB\n" +
               repeat("filler\n", 40'000) + "end");
  const std::pair<const char*, const char*> cases[] = {
      {"b$", "1"},       {"^$", "2"},      {R"(b\s+cd)", ""},   {R"(\s$)", "3"},
      {"(?i)ab", "1 4"}, {R"(\A c)", "3"}, {R"(b(?!\s))", "1"}, {"end", "40005"},
  };
  for (const auto& [pattern, lines] : cases) {
    EXPECT_EQ(join(column(grep({{"pattern", pattern}, {"path", "t.txt"}}), "line"), " "), lines) << pattern;
  }
}

TEST_F(Tree, GrepOwnsUpToWhatItDidNotSearch) {
  ::mkfifo("src/pipe", 0600);
  put_file("src/big", repeat("needle", 10));
  const Json result = grep({{"path", "src"}, {"max_file_size", 20}});
  // big is 60 bytes against a limit of 20. The three scanned files have 13 bytes each, and the
  // pipe is reported instead of being opened and waited on.
  EXPECT_THAT(column(result, "reason", "skipped_files"),
              ElementsAre("larger than max_file_size (60 bytes)", "unreadable: not a regular file"));
  EXPECT_THAT(result["incomplete"].str(), StartsWith("2 file(s) were NOT searched"));
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["files_scanned"], 3);
}

TEST_F(Tree, ListingsContinueWhereTheBudgetEndedThem) {
  ctx.state->set("_ctx_result_chars", 1400);
  for (int n = 0; n < 70; ++n) put_file(fmt::format("many/{:02}", n), "needle");
  for (const auto& [tool, field] : {std::pair{"fs.ls", "name"}, {"fs.grep", "file"}}) {
    Strings seen;
    for (bool more = true; more;) {
      // The count of names seen is the next offset, so a page that skipped or repeated an entry
      // would spoil the total or the uniqueness check below. One set of arguments serves both
      // tools.
      const Json page = call(tool, {{"path", "many"}, {"pattern", "needle"}, {"offset", seen.size()}});
      EXPECT_LE(page["result"].pretty().size(), 1000);
      for (const std::string& name : column(page, field)) seen.push_back(name);
      more = page["note"].str().ends_with(fmt::format("continue with offset={}", seen.size()));
    }
    EXPECT_EQ(seen.size(), 70) << tool;
    EXPECT_EQ(unique_items(seen), seen);
  }
}

TEST_F(Tree, PrivateFilesStayOutOfEveryResult) {
  safety::private_files::set_rule(absolute_path("src/c.py"), {.hidden = true});
  safety::private_files::set_rule(absolute_path("src/deep"), {.no_read = true});
  // Rules hold for the file a link leads to: neither alias.py nor link/c.py gives the hidden file
  // away. A directory marked no_read is still listed by name, but its contents are not.
  fs::create_symlink("src/c.py", "alias.py");
  EXPECT_EQ(files_with_needle({}), "a.py src/e.ts");
  EXPECT_EQ(files_with_needle({{"include", "link/**"}}), "link/e.ts");
  EXPECT_THAT(column(call("fs.ls", {{"path", "link"}}), "name"), ElementsAre("deep", "e.ts"));
  EXPECT_THAT(column(call("fs.glob", {{"pattern", "src/deep/*"}}), "path"), IsEmpty());
}

TEST_F(Tree, GrepOverATreeReadsNoKeys) {
  for (const char* key : {".ssh/id_rsa", "deploy/id_ed25519", "certs/site.pem", ".env"}) put_file(key, "needle\n");
  const Json result = grep({});
  EXPECT_EQ(join(column(result, "file"), " "), "a.py src/c.py src/e.ts src/deep/d.py");
  // The fifth entry is the link to a directory, which is reported as not searched along with the
  // four key files.
  EXPECT_THAT(column(result, "file", "skipped_files"),
              testing::UnorderedElementsAre(".env", ".ssh/id_rsa", "certs/site.pem", "deploy/id_ed25519", "link"));
  EXPECT_THAT(result["incomplete"].str(), StartsWith("5 file(s) were NOT searched"));
}

TEST_F(Tree, AWalkSaysWhenALimitEndedIt) {
  TreeWalk crowded(current_dir(), Globs({"none"}), {.entries = 3});
  // The pattern matches nothing, so the walk goes on until the fourth entry exceeds the limit of
  // three; that entry is counted too.
  EXPECT_FALSE(crowded.next());
  EXPECT_THAT(crowded.incomplete_note(), HasSubstr("it stopped after scanning 4 entries. Narrow"));

  TreeWalk slow(current_dir(), Globs({"**/*.py"}));
  EXPECT_TRUE(slow.next());
  advance_clock(11s);
  EXPECT_FALSE(slow.next());
  // The five entries are those at the top of the tree, scanned before the first file was returned.
  // The time limit is noticed at the next call.
  EXPECT_THAT(slow.incomplete_note(), HasSubstr("it stopped after 10s, having scanned 5 entries --"));
}

}  // namespace
}  // namespace qorvane::tools
