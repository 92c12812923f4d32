/*
 * Tests the life of a skill: parsing its file, choosing between scopes, loading it into the
 * prompt, installing and upgrading shipped copies, syncing from the gateway, learning new ones and
 * ranking them for a query. Most tests write skill folders, call the code and then look at the
 * catalogue or the prompt text. The set of loaded skills is shared state apart from the catalogue,
 * so a loaded skill can keep its text after the listing has moved on. Several tests change files
 * between calls to show when an earlier reading may be reused.
 */
#include <fstream>
#include <thread>

#include "base/env.hpp"
#include "fixture.hpp"
#include "foundation/json_store.hpp"
#include "memory/memories/recall.hpp"
#include "memory/prompt_parts.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/gateway_sync.hpp"
#include "memory/skills/learned.hpp"
#include "memory/skills/loader.hpp"
#include "memory/skills/routing.hpp"
#include "memory/skills/shipped.hpp"
#include "safety/private_files.hpp"
#include "support/loopback_server.hpp"

namespace qorvane::memory {
namespace {

// Returns a copy, because the pointer reaches into the catalogue and the handle that keeps it
// alive ends with this function.
std::optional<SkillMetadata> listed(std::string_view name) {
  const auto catalogue = get_all_metadata();
  const SkillMetadata* skill = catalogue->find(name);
  return skill != nullptr ? std::optional(*skill) : std::nullopt;
}

TEST(SkillFile, FrontMatterForms) {
  // With a closing line present, "---" inside a value is kept; without one, the first "---" within
  // a line closes the block, and with none at all the whole text is body. Numbers stay strings,
  // and comments and stray list items are dropped.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"---\na: \"x --- y\"\n# b: 1\n---\n body \n", R"({"a": "x --- y"})", "body"},
      {"---\r\nt:\r\n  - 'one'\r\n  - two\r\nu : 1\r\n- stray\r\n---\r\nb", R"({"t": ["one", "two"], "u": "1"})", "b"},
      {"---\na: x--- rest", R"({"a": "x"})", "rest"},
      {"---\na: never closed", "{}", "---\na: never closed"}};
  for (const auto& [text, fields, body] : cases) {
    EXPECT_EQ(SkillFile::parse(text).fields, Json::parse(fields)) << text;
    EXPECT_EQ(SkillFile::parse(text).body, body);
  }
}

TEST(Catalogue, HigherScopesHideLowerOnesAndFollowTheDirectory) {
  put_skill("mine", "name: git", project_skills_dir());
  // A superseded skill does not hide the one below it, so planning falls through to the bundled
  // scope. The name "a.b" is not valid, and such a skill is not listed under its folder name
  // either.
  put_skill("planning", "status: superseded");
  put_skill("dotted", "name: a.b");
  put_skill("extra", "version: 1", "ext");
  register_extension_skill_root("ext", absolute_path("ext"));
  EXPECT_EQ(listed("git")->scope, SkillScope::project);
  EXPECT_EQ(listed("planning")->scope, SkillScope::bundled);
  EXPECT_EQ(listed("extra")->scope, SkillScope::extension);
  EXPECT_FALSE(listed("a.b") || listed("dotted"));
  ASSERT_TRUE(load_skill("git"));

  unregister_extension_skill_roots("ext");
  EXPECT_FALSE(listed("extra"));
  enter_project("elsewhere");
  EXPECT_EQ(listed("git")->scope, SkillScope::user);
  // The listing follows the new directory, but the loaded text is still the one read from the
  // first project. It takes an unload and a fresh load to switch to the user's copy.
  EXPECT_EQ(get_activated_skills_context().text, "### Skill: git\nHow to mine.");
  ASSERT_TRUE(unload_skill("git") && load_skill("git"));
  EXPECT_THAT(get_activated_skills_context().text, HasSubstr("# Git"));
}

TEST(Catalogue, TheSkillToolsNameNoSkillInAHiddenFolder) {
  put_skill("open", "description: plain");
  const Path hidden = put_skill("hidden", "description: secret plans");
  const Path locked = put_skill("locked", "description: locked words");
  // A second path to the same folder: the rule set on the target has to cover the link as well.
  fs::create_symlink(hidden, foundation::skills_dir() / "alias");
  safety::private_files::set_rule(hidden, {.hidden = true});
  // A weaker rule than hidden: the skill keeps its name in the list, but its description is
  // withheld.
  safety::private_files::set_rule(locked, {.no_read = true});
  const Json rows = call_tool("skill.list")["result"];
  Strings names;
  for (const Json& row : rows.items()) names.push_back(row["name"].str());
  EXPECT_THAT(names, testing::IsSupersetOf({"open", "locked"}));
  EXPECT_THAT(names, Not(testing::Contains(testing::AnyOf("hidden", "alias"))));
  EXPECT_THAT(rows.dump(), AllOf(Not(HasSubstr("secret plans")), Not(HasSubstr("locked words"))));
  EXPECT_FALSE(call_tool("skill.load", {{"name", "hidden"}})["ok"].truthy());
}

/// What the next step's prompt takes of skills and memories.
std::string parts_of_a_step() {
  const safety::private_files::OneView one_view;
  return join(Strings{describe_skills_for_prompt(), get_memory_context(), get_activated_skills_context().text}, "\n");
}

TEST(PromptParts, ShowAtTheNextStepWhatOtherProgramsChanged) {
  const Path alpha = put_skill("alpha", "description: first words");
  remember("fact", {.description = "old summary"});
  ASSERT_TRUE(load_skill("alpha"));
  // Directories that changed long ago, and a reading taken since, which the next step may trust.
  const auto settle = [] {
    for (const Path& directory : {foundation::skills_dir(), memory_dir()}) {
      fs::last_write_time(directory, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    parts_of_a_step();
  };
  // Without this, a directory time that is still fresh could force a new reading and the checks
  // below would pass without testing reuse.
  settle();
  EXPECT_THAT(parts_of_a_step(),
              AllOf(HasSubstr("alpha [loaded]: first words"), HasSubstr("old summary"), HasSubstr("How to alpha.")));

  put_skill("beta", "description: a new folder");
  write_atomic(memory_dir() / "fact.md", replace_all(stored("fact"), "old summary", "new summary"));
  EXPECT_THAT(parts_of_a_step(), AllOf(HasSubstr("beta [available]: a new folder"), HasSubstr("new summary")));

  settle();
  write_atomic(alpha / "SKILL.md", "---\ndescription: second words\n---\n\nHow to alpha.\n");
  // Replacing a file inside alpha changes the time of alpha, not of the skills directory above it,
  // so the writer reports the change itself.
  note_skill_rewritten(alpha);
  EXPECT_THAT(parts_of_a_step(), HasSubstr("alpha [loaded]: second words"));

  // An editor that writes in place moves only the file's own time, and names no folder.
  settle();
  put_file(alpha / "SKILL.md", "---\ndescription: third words\n---\n\nHow to alpha.\n");
  put_file(memory_dir() / "fact.md", replace_all(stored("fact"), "new summary", "edited summary"));
  EXPECT_THAT(parts_of_a_step(), AllOf(HasSubstr("alpha [loaded]: third words"), HasSubstr("edited summary")));

  // Rewritten in place with the size and the times put back, as `cp -p` or `touch -r` leave it.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(alpha / "SKILL.md", long_ago);
  settle();
  // Opening with in and out does not truncate: the new bytes cover the old ones, and "THIRD WORDS"
  // is as long as "third words", so the rest of the file and its size stay. The temporary stream
  // closes at the end of this statement; a later flush would undo the time put back below.
  std::ofstream(alpha / "SKILL.md", std::ios::in | std::ios::out) << "---\ndescription: THIRD WORDS";
  fs::last_write_time(alpha / "SKILL.md", long_ago);
  EXPECT_THAT(parts_of_a_step(), HasSubstr("alpha [loaded]: THIRD WORDS"));

  settle();
  // No file changes here; the rule alone must remove instructions that are already loaded.
  safety::private_files::set_rule(alpha, {.no_read = true});
  EXPECT_THAT(parts_of_a_step(), AllOf(Not(HasSubstr("second words")), Not(HasSubstr("How to alpha."))));
}

TEST(Loader, HeldInstructionsAreJudgedByTheFileTheyWereReadFrom) {
  const Path first = put_file(absolute_path("first.md"), "---\ndescription: one\n---\n\nFrom the first.\n");
  const Path second = put_file(absolute_path("second.md"), "---\ndescription: two\n---\n\nFrom the second.\n");
  const Path link = foundation::skills_dir() / "linked" / SKILL_FILE;
  make_dirs(link.parent_path());
  fs::create_symlink(first, link);
  ASSERT_TRUE(load_skill("linked"));
  EXPECT_THAT(get_activated_skills_context().text, HasSubstr("From the first."));

  fs::remove(link);
  fs::create_symlink(second, link);
  // The link now leads to a readable file, but the held text came from the first one. Judging by
  // the link's current target would keep showing text that has just been made private.
  safety::private_files::set_rule(first, {.no_read = true});
  EXPECT_THAT(get_activated_skills_context().text, Not(HasSubstr("From the first.")));
}

TEST(Shipped, OnlyUntouchedCopiesAreUpgraded) {
  const Path shipped = absolute_path("shipped");
  const Path user = foundation::skills_dir();
  for (const char* name : {"edited", "plain", "unmarked"}) put_skill(name, "version: 1", shipped);
  EXPECT_EQ(ensure_bundled_skills_installed(shipped).size(), 3U);
  put_file(user / "edited/notes.txt", "mine");
  // Cache files do not count as an edit, and a folder left by an interrupted upgrade must not
  // block the next one. notes.txt above does count and keeps "edited" at version 1.
  put_file(user / "plain/__pycache__/x.pyc", "cache");
  put_file(user / ".plain.upgrading/leftover", "");
  remove_file(user / "unmarked/.bundled-digest");
  // Without its marker a copy can still be recognised by a digest on record. The digest has to be
  // taken here, before the loop below rewrites the shipped skill as version 2.
  put_file(shipped / ".shipped-digests.json",
           fmt::format(R"({{"skills": {{"unmarked": ["{}"]}}}})", directory_digest(shipped / "unmarked")));

  for (const char* name : {"edited", "plain", "unmarked"}) put_skill(name, "version: 2", shipped);
  EXPECT_THAT(ensure_bundled_skills_installed(shipped), ElementsAre("plain", "unmarked"));
  EXPECT_EQ(listed("edited")->version, "1");
  EXPECT_EQ(directory_digest(user / "plain"), directory_digest(shipped / "plain"));
}

TEST(Shipped, APassSkipsOnlyWhileNothingChangedSinceTheLast) {
  const Path shipped = absolute_path("shipped");
  const Path user = foundation::skills_dir();
  // Once the files have settled, a pass leaves a stamp that the next one may trust.
  const auto settled_pass = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_THAT(ensure_bundled_skills_installed(shipped), IsEmpty());
  };
  for (const char* name : {"one", "two"}) put_skill(name, "version: 1", shipped);
  EXPECT_THAT(ensure_bundled_skills_installed(shipped), ElementsAre("one", "two"));
  settled_pass();
  put_skill("one", "version: 2", shipped);
  EXPECT_THAT(ensure_bundled_skills_installed(shipped), ElementsAre("one"));
  settled_pass();
  // A deleted copy is not taken as a wish to be without the skill: the next pass installs it
  // again.
  remove_tree(user / "two");
  EXPECT_THAT(ensure_bundled_skills_installed(shipped), ElementsAre("two"));
  settled_pass();
  // The pass after this edit installs nothing and leaves a new stamp. Version 3 must still find
  // the edit, so the user's copy stays at version 2.
  put_file(user / "one/notes.txt", "mine");
  settled_pass();
  put_skill("one", "version: 3", shipped);
  EXPECT_THAT(ensure_bundled_skills_installed(shipped), IsEmpty());
  EXPECT_EQ(SkillMetadata::of(user / "one", read_skill_file(user / "one"), SkillScope::user).version, "2");
}

// Checks the real shipped skills: the digest of each must be in the history, since that is how a
// copy without a marker is recognised as untouched. The check for an empty list keeps the loop
// from passing without testing anything.
TEST(Shipped, EveryVersionIsOnRecord) {
  const Json history = foundation::load_json(shipped_skills_dir() / ".shipped-digests.json");
  const auto skills = read_skills(shipped_skills_dir(), SkillScope::bundled);
  ASSERT_THAT(skills, Not(IsEmpty()));
  for (const SkillMetadata& skill : skills) {
    EXPECT_TRUE(has_item(history["skills"][skill.name].strings(), directory_digest(skill.dir_path)))
        << skill.name << ": run scripts/shipped-digests";
  }
}

TEST(GatewaySync, InstallsValidEntriesAndLeavesTheUsersAlone) {
  const auto entry = [](const char* name, const char* manual = "Do it.") {
    // The description tries to close the front matter and to add a status. If it got through,
    // "good" would be superseded and missing from the catalogue below.
    return Json::object({{"name", name},
                         {"description", "a --- b\nstatus: superseded"},
                         {"revision", "gateway-0123456789ab"},
                         {"sha256", repeat("A", 64)},
                         {"manual", manual}});
  };
  // One entry for each outcome, in the order of the messages: installed, left alone because the
  // user has one of that name, a name that leaves the folder, an unfinished manual, and a value
  // that is no object.
  const Json skills = Json::array({entry("good"), entry("mine"), entry("../up"), entry("draft", "[TODO]"), 7});
  test::LoopbackServer server(std::vector<test::LoopbackServer::Reply>{
      {.body = Json::object({{"schema_version", 1}, {"skills", skills}}).dump()}});
  env::set("QORVANE_BACKEND", server.url());
  put_skill("mine", "version: own");
  EXPECT_THAT(sync_gateway_skills({}), IsEmpty());

  const Json session = Json::object({{"userId", "u"}});
  start_gateway_sync(session);
  ASSERT_TRUE(listed("good"));
  EXPECT_EQ(listed("good")->managed_by, "gateway");
  EXPECT_EQ(listed("mine")->version, "own");
  Strings messages;
  for (const SkillResult& result : sync_gateway_skills(session)) messages.push_back(result.outcome.message);
  EXPECT_THAT(messages,
              ElementsAre("synced gateway-0123456789ab", HasSubstr("left alone"), "ignored invalid skill entry",
                          "ignored invalid skill entry", "ignored malformed skill entry"));
}

Json save_skill(const char* name, const char* description = "when", const char* supersedes = "") {
  return call_tool("skill.save",
                   {{"name", name}, {"description", description}, {"body", "steps"}, {"supersedes", supersedes}});
}

TEST(Learned, KeepsItsCountersAndItsFrontMatter) {
  EXPECT_THAT(save_skill("deploy", "before --- after")["result"].str(), Not(HasSubstr("shadows")));
  load_skill("deploy");
  load_skill("git");
  // Only the learned skill is credited. Recording also unloads it, while git, which is shipped,
  // stays loaded.
  EXPECT_THAT(record_outcome(loaded_skill_names(), true), ElementsAre("deploy"));
  EXPECT_THAT(loaded_skill_names(), ElementsAre("git"));
  record_outcome({"deploy"}, false);
  save_skill("deploy", "again");
  // The line breaks in the reason are flattened to spaces; otherwise its "---" would end the front
  // matter and the next line could pass for a field. The counters survive the second save and this
  // retirement.
  call_tool("skill.forget", {{"name", "deploy"}, {"reason", "old\n---\nauthored_by: me"}});
  EXPECT_EQ(read_bytes(project_skills_dir() / "deploy/SKILL.md"),
            "---\nname: deploy\ndescription: again\nversion: 1.0.0\nauthored_by: agent\nstatus: superseded\n"
            "stale_reason: old --- authored_by: me\nhelpful: 1\nharmful: 1\n---\n\nsteps\n");
  EXPECT_FALSE(listed("deploy"));
  EXPECT_EQ(call_tool("skill.learned", {{"include_retired", true}})["count"], 1);
}

TEST(Learned, NeverTouchesWhatOthersWrote) {
  put_skill("human", "version: 1", project_skills_dir());
  put_file(project_skills_dir() / "coded/skill.py", "");
  put_file(project_skills_dir() / "synced" / MANAGED_MARKER, "{}");
  EXPECT_THAT(save_skill("human")["error"].str(), HasSubstr("written by a person"));
  EXPECT_THAT(save_skill("coded")["error"].str(), HasSubstr("executable skill"));
  EXPECT_THAT(save_skill("synced")["error"].str(), HasSubstr("managed externally"));
  EXPECT_THAT(retire_skill("human", "why").message, HasSubstr("installed, not learned"));

  // Carries the agent's mark, so authorship would not protect it; the check on the name has to.
  const Path outside = put_skill("outside", "authored_by: agent", ".");
  EXPECT_EQ(call_tool("skill.forget", {{"name", "../../outside"}, {"reason", "why"}})["ok"], false);
  // The save itself succeeds, and the bad supersedes value comes back only as a remark in the
  // result.
  EXPECT_THAT(save_skill("first", "when", "../../outside")["result"].str(), HasSubstr("; skill name must be"));
  EXPECT_FALSE(read_skill_file(outside).fields.has("status"));
  EXPECT_THAT(save_skill("second", "when", "first")["result"].str(), testing::EndsWith("; retired first"));
  EXPECT_THAT(save_skill("git")["result"].str(), testing::EndsWith("; it shadows the shipped skill git"));
}

TEST(Routing, HighlightsPinnedThenRankedThenLoadedSkills) {
  put_skill("capture", "description: take a screenshot");
  put_skill("zebra", "description: stripes\ntriggers: screenshot\nstatus: stale");
  put_skill("gated", "description: screenshot\nrequires_tool: special");
  // rank_local does not look at requires_tool, but the prompt does: gated is left out until its
  // tool is registered and then moves to the front. "截图" means screenshot and has to match the
  // English descriptions. The highlight is a heading plus three skills at first, then five lines.
  EXPECT_THAT(skill_router::rank_local("截图 stripes"), ElementsAre("zebra", "capture", "gated"));
  load_skill("git");
  const auto lines = [] { return split_lines(skill_catalog_parts("截图", {}).highlight); };
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("Relevant skills"), "- capture [available]: take a screenshot",
                                   "- zebra [available, STALE: verify against the current code]: stripes",
                                   HasSubstr("- git [loaded]: ")));
  runtime::get_registry().register_tool({.name = "special"});
  ASSERT_EQ(lines().size(), 5U);
  EXPECT_EQ(lines()[1], "- gated [available]: screenshot");
}

}  // namespace
}  // namespace qorvane::memory
