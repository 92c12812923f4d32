/*
 * Tests the memory store on disk: the file format and index, hand-edited files, name checks,
 * project scope, privacy rules, search, archiving, project notes and the log of memory events.
 * Memories of all projects lie in one folder with a shared MEMORY.md index, so what a call may see
 * or change depends on the current project. Tests alternate calls with direct file edits, because
 * listings may reuse an earlier reading and must still notice outside changes.
 */
#include <cmath>
#include <fstream>

#include "base/env.hpp"
#include "base/event.hpp"
#include "base/thread.hpp"
#include "fixture.hpp"
#include "memory/memories/lifecycle.hpp"
#include "memory/memories/project_notes.hpp"
#include "memory/memories/usage.hpp"
#include "memory/signals/mem_signals.hpp"
#include "safety/private_files.hpp"

namespace qorvane::memory {
namespace {

TEST(Store, WritesTheFileAndTheIndexThatOtherToolsRead) {
  remember("role", {.type = "user",
                    .description = "two\nlines",
                    .body = "\nBackend.\n",
                    .importance = 3,
                    .evidence = {{"/a@b.c", "abcdef012345", LineRange{2, 3}}}});
  EXPECT_THAT(
      stored("role"),
      testing::MatchesRegex(
          "---\nname: role\ndescription: two lines\nmetadata:\n  type: user\nproduct: qorvane_cli\nscope: user\n"
          "scope_id: local-user\nimportance: 1.0\ncreated_at: [0-9.]+\nevidence: "
          "/a@b.c@abcdef012345:2-3\n---\n\n\nBackend.\n"));
  EXPECT_THAT(stored("MEMORY"), testing::EndsWith("description\n\n\n- [role](role.md) — two lines [user; user]"));
  EXPECT_EQ(list_memories().at(0).body, "Backend.");
  EXPECT_EQ(list_memories().at(0).evidence, (Evidence{{"/a@b.c", "abcdef012345", LineRange{2, 3}}}));
}

TEST(Store, LivesWithHandEditedFiles) {
  put_file(memory_dir() / "Old Note.md", "just text");
  // An importance that is no number drops the whole file from the listing, whereas 0 further down
  // is a real value and not taken as missing.
  put_file(memory_dir() / "bad.md", "---\nimportance: high\n---\nx");
  put_file(memory_dir() / "mine.md",
           "---\nname: 'mine'\nmetadata:\n  type: user\nimportance: 0\nlinks:\n  a: b\n---\nx");
  put_file(memory_dir() / "MEMORY.md", "my line\n- [a](mine.md)\n- [b](mine.md)");
  EXPECT_THAT(names_of(list_memories()), ElementsAre("Old Note", "mine"));
  EXPECT_EQ(list_memories("user").at(0).importance, 0);
  // Listing has written front matter into the bare file; no other call has touched it yet.
  EXPECT_THAT(stored("Old Note"), HasSubstr("scope: project"));
  EXPECT_TRUE(mark_stale("mine", "why"));
  EXPECT_THAT(stored("mine"), HasSubstr("stale_reason: why\nlinks: \n  a: b\n---\n\nx"));
  EXPECT_THAT(stored("MEMORY"), HasSubstr("\n- [Old Note](Old Note.md) — "));  // at the next write
  // Both index links to mine.md go with it, and the user's own line stays.
  EXPECT_TRUE(delete_memory("mine") && delete_memory("Old Note"));
  EXPECT_EQ(stored("MEMORY"), "my line");
}

TEST(Store, RefusesNamesThatLeaveTheDirectory) {
  remember("kept");
  fs::create_symlink(put_file("outside.md", "x"), memory_dir() / "link.md");
  // "link" is well formed but is a symlink out of the directory, so checking the spelling of a
  // name is not enough.
  for (const char* name : {"../x", "a.b", "-a", "Upper", "link", ""}) {
    EXPECT_FALSE(write_memory({.name = name, .type = "user", .body = "y"})) << name;
  }
  EXPECT_FALSE(delete_memory("MEMORY") || delete_memory("link") || read_memory("link"));
  EXPECT_FALSE(write_memory({.name = "kept", .type = "user", .body = "y", .overwrite = false}));
  EXPECT_EQ(read_memory("kept")->body, "body of kept");
}

TEST(Store, AnotherProjectsMemoryIsNeitherSeenNorChanged) {
  enter_project("one");
  remember("layout");
  remember("role", {.type = "user"});
  const std::string before = stored("layout");
  enter_project("two");
  EXPECT_THAT(names_of(list_memories()), ElementsAre("role"));
  EXPECT_EQ(call_tool("mem.read", {{"name", "layout"}})["error"], "memory 'layout' not found in the current scope");
  EXPECT_THAT(
      call_tool("mem.save", {{"name", "layout"}, {"type", "user"}, {"description", ""}, {"body", "x"}})["error"].str(),
      HasSubstr("belongs to another project and cannot be changed from here; memories of all projects share one "
                "folder, so choose another name"));
  EXPECT_EQ(call_tool("mem.delete", {{"name", "layout"}})["ok"], false);
  EXPECT_EQ(stored("layout"), before);
  make_dirs("../one/src");
  change_dir("../one/src");
  // A subfolder belongs to the project above it, so the memory of "one" is visible again.
  EXPECT_THAT(names_of(list_memories()), ElementsAre("layout", "role"));
}

TEST(Store, AMemoryMadePrivateIsGoneAtOnce) {
  remember("secret");
  ASSERT_EQ(list_memories().size(), 1U);
  safety::private_files::set_rule(memory_dir() / "secret.md", {.no_read = true});
  EXPECT_THAT(list_memories(), IsEmpty());
  // Writing is refused too, or the private file could be replaced by its name.
  EXPECT_FALSE(read_memory("secret") || write_memory({.name = "secret", .type = "user", .body = "y"}));
}

TEST(Store, AListingThatHasSettledStillSeesWhatOtherProgramsAddAndRemove) {
  remember("kept");
  const auto settle = [] {
    fs::last_write_time(memory_dir(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_THAT(names_of(list_memories()), testing::Contains("kept"));
  };
  settle();
  put_file(memory_dir() / "other.md", "written by another program");
  EXPECT_THAT(names_of(list_memories()), ElementsAre("kept", "other"));
  settle();
  fs::remove(memory_dir() / "other.md");
  EXPECT_THAT(names_of(list_memories()), ElementsAre("kept"));
  // Rewritten in place with its size and times kept, as `cp -p` or `rsync -t --inplace` would.
  const Path kept = memory_dir() / "kept.md";
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(kept, written);
  settle();
  // Proves at the end that the file was rewritten and not replaced: a new inode would give the
  // change away and spoil the case.
  const uint64_t inode = file_stamp(kept)->inode;
  std::string text = stored("kept");
  // 12 is the length of "body of kept", and the new text is as long, so the size does not change.
  text.replace(text.find("body of kept"), 12, "BODY OF KEPT");
  std::ofstream(kept, std::ios::in | std::ios::out) << text;
  fs::last_write_time(kept, written);
  ASSERT_EQ(file_stamp(kept)->inode, inode);
  EXPECT_EQ(list_memories().at(0).body, "BODY OF KEPT");
  settle();
  safety::private_files::set_rule(memory_dir() / "kept.md", {.no_read = true});
  EXPECT_THAT(list_memories(), IsEmpty());
}

TEST(Store, SearchRanksByWordsAndOnlyReadingCountsAsUse) {
  remember("both", {.body = "Redis cache", .importance = 0.1});
  remember("one", {.body = "redis", .importance = 0.9});
  remember("none");
  const Json rows = call_tool("mem.list", {{"query", "redis CACHE"}})["result"];
  ASSERT_EQ(rows.size(), 2U);
  // Ten points for each matching word plus the importance: 2 * 10 + 0.1 and 10 + 0.9. Case is
  // ignored, and a memory without a match is left out.
  EXPECT_EQ(rows[0]["score"], 20.1);
  EXPECT_EQ(rows[1]["score"], 10.9);
  EXPECT_EQ(call_tool("mem.read", {{"name", "both"}})["result"]["body"], "Redis cache");
  // Concurrent touches must not lose updates: 20 here and one from mem.read make 21. "one" was
  // found by the search but never read, so it stays at 0.
  parallel_for("touch", 20, 4, [](size_t) { touch({"both"}); });
  EXPECT_EQ(list_memories().front().uses, 21);
  EXPECT_EQ(list_memories().back().uses, 0);
}

TEST(Lifecycle, EverySuccessorNameCanBeWritten) {
  remember("notes-2");
  EXPECT_EQ(successor_name("notes"), "notes-3");
  // A numbered name counts on instead of growing to "notes-2-2". The inputs below are a very long
  // name and one with a capital and a space, whose successors must still be writable.
  EXPECT_EQ(successor_name("notes-2"), "notes-3");
  remember(successor_name(repeat("a", 80)));
  remember(successor_name("Old Note"));
}

TEST(Lifecycle, TheBudgetArchivesWhatHasEarnedLeast) {
  constexpr double day = 86400;
  // Sixty days without use halve 0.8 to 0.4. Three uses multiply the default 0.5 by 1 + ln 4, and
  // a last use just now means no decay.
  EXPECT_DOUBLE_EQ(eviction_score({.importance = 0.8, .created_at = day}, 61 * day), 0.4);
  EXPECT_DOUBLE_EQ(eviction_score({.uses = 3, .last_used = day}, day), 0.5 * (1 + std::log(4)));

  remember("personal", {.type = "feedback", .importance = 0});
  remember("unused", {.importance = 0.6});
  remember("used");
  touch({"used"});
  // The protected feedback memory already fills a limit of 1, and then nothing is archived. At 2,
  // "unused" goes despite its 0.6, because one use multiplies the importance of "used" by 1 + ln
  // 2, about 1.69.
  EXPECT_THAT(enforce_budget({.limit = 1}), IsEmpty());
  EXPECT_THAT(names_of(enforce_budget({.limit = 2, .dry_run = true})), ElementsAre("unused"));
  EXPECT_THAT(names_of(enforce_budget({.limit = 2})), ElementsAre("unused"));
  EXPECT_THAT(names_of(list_memories()), ElementsAre("personal", "used"));
  // An archived memory can still be read by name, but deleting no longer finds it.
  EXPECT_EQ(read_memory("unused")->field("archived_reason"), "over budget (3 > 2; 1 protected)");
  EXPECT_EQ(delete_memory("unused").message, "Memory 'unused' not found");
}

TEST(ProjectNotes, AreReadStrictlyForTheUserAndLenientlyForTheModel) {
  put_file(project_notes_path(),
           R"([{"id": 9, "content": "use  pnpm"}, {"id": 10, "content": "pnpm 部署"}, 1, {"id": 2}])");
  EXPECT_THAT(load_project_memory_entries().errors,
              ElementsAre("Entry 3 must be an object, got int.", "Entry 4 must contain id and content fields."));
  // The two broken entries are skipped here. Case, punctuation and double spaces do not matter,
  // and Chinese text matches by fragments, as it has no spaces between words.
  EXPECT_THAT(relevant_project_notes("PNPM?", read_project_notes(), 5),
              testing::EndsWith(":\n- [10] pnpm 部署\n- [9] use pnpm"));
  EXPECT_THAT(relevant_project_notes("如何部署", read_project_notes(), 5), testing::EndsWith(":\n- [10] pnpm 部署"));
  put_file(project_notes_path(), "\nplain words");
  EXPECT_THAT(load_project_memory_entries().errors, ElementsAre(HasSubstr("Invalid JSON at line 2, column 1")));
  // Text that is no JSON is an error for the user but a single note for the model.
  EXPECT_EQ(format_project_notes(read_project_notes()), "[1] plain words");
}

TEST(MemorySignals, AreRedactedAndLabelledByHowLongTheMemoryLived) {
  env::set("QORVANE_MEM_SIGNALS", " YES ");
  // "kept" is never deleted and counts as keep, "brief" goes after 1 hour and counts as drop, and
  // "unclear" goes after 49 hours and is skipped. The blank search is not counted.
  for (const char* name : {"kept", "brief", "unclear"}) remember(name, {.description = "of ann@example.com"});
  search_memories("kept");
  search_memories(" ");
  advance_clock(1h);
  delete_memory("brief");
  advance_clock(48h);
  delete_memory("unclear");
  const Json report = mem_signals::salience_dataset().build({.roots = {"."}, .out_dir = "out"});
  for (const char* count : {"searches", "salience_keep", "salience_drop", "salience_skipped"})
    EXPECT_EQ(report[count], 1) << count;
  EXPECT_THAT(read_bytes("out/salience_train.jsonl"),
              HasSubstr(R"("text": "of <EMAIL> | body of brief", "label": "drop")"));
}

}  // namespace
}  // namespace qorvane::memory
