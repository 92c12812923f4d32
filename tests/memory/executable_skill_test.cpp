/*
 * Loads Python skills from an installed template and calls the tools they register. A skill must
 * be trusted in its present state before it loads, so each change to its files calls for trusting
 * it again. Loading is all or nothing: when a source, tool or manifest is refused, no tool stays
 * registered. The checks look at both the outcome message and the registry.
 */
#include "fixture.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/executable.hpp"
#include "memory/skills/loader.hpp"

namespace qorvane::memory {
namespace {

struct ExecutableSkill : testing::Test {
  ExecutableSkill() { register_skill_tools(); }
  // Looked up afresh on each call, so trust() works from the skill as it is now.
  static SkillMetadata demo() { return *get_all_metadata()->find("demo"); }
  static void trust() { safety::trust::trust_extension(skill_trust_status(demo())); }
  // Trust has to come after the write, because it is tied to the content and a later edit would
  // void it.
  Outcome load_trusted(const std::string& source) const {
    put_file(directory / "skill.py", "from tools import Tool\n" + source);
    trust();
    return load_skill("demo");
  }

  // A successful install returns the skill's directory as its message.
  const Path directory = install_template("demo").message;
};

TEST_F(ExecutableSkill, TrustCoversTheModulesBesideIt) {
  put_file(directory / "lib/helper.py", "WORD = 'one '");
  put_file(directory / "references/word.txt", "two");
  // The leading dots in "..say" are dropped, giving skill.demo.say. The reference outside the
  // references directory yields None, so the result is "one ", "two" and "None" joined.
  const std::string source = R"(from lib.helper import WORD
from skills import load_reference
def run(params, ctx):
    return {"ok": True, "result": WORD + load_reference("demo", "word.txt") + str(load_reference("demo", "../SKILL.md"))}
def get_tools():
    return [Tool(name="..say", description="d", schema={}, invoke=run)]
)";
  ASSERT_EQ(load_trusted(source).message, "demo: registered 1 tool(s), 2 reference(s)");
  EXPECT_EQ(call_tool("skill.demo.say")["result"], "one twoNone");
  EXPECT_EQ(unload_skill("demo").message, "demo: unloaded (1 tool(s) removed)");

  // Only the helper changes here, not skill.py, and that is enough to lose approval.
  put_file(directory / "lib/helper.py", "WORD = 'new '");
  EXPECT_THAT(load_skill("demo").message, HasSubstr("not trusted (extension hash is not approved)"));
  ASSERT_TRUE(load_trusted(source));
  EXPECT_EQ(call_tool("skill.demo.say")["result"], "new twoNone");
  reload_all();
  EXPECT_THAT(registered_tools(demo()), IsEmpty());
}

TEST_F(ExecutableSkill, AFailedLoadLeavesNoTool) {
  // The doubled braces come out of fmt::format as the Python literal {}.
  const auto returning = [](std::string_view tools) {
    return fmt::format(
        "def tool(name): return Tool(name=name, description='d', schema={{}}, invoke=print)\n"
        "def get_tools(): return {}",
        tools);
  };
  // Short names get the skill's prefix, so 'a' and 'skill.demo.a' collide. In several rows a good
  // tool comes before the bad one, which tests that the good one is taken back.
  const std::pair<std::string, const char*> cases[] = {
      {"", "no get_tools()"},
      {"1 / 0", "demo: ZeroDivisionError: division by zero\n"},
      {returning("'text'"), "must return a list or tuple"},
      {returning("[tool('a'), 1]"), "non-Tool value"},
      {returning("[tool('a'), tool('skill.demo.a')]"), "already registered: skill.demo.a"},
      {returning("[tool('a b')]"), "invalid tool name: 'skill.demo.a b'"},
      {returning("[tool('a'), tool('web.get')]"), "undeclared capabilities: ['network']"}};
  for (const auto& [source, error] : cases) {
    EXPECT_THAT(load_trusted(source).message, HasSubstr(error));
    EXPECT_TRUE(registered_tools(demo()).empty() && loaded_skill_names().empty()) << source;
  }
  // The manifest's name differs from the skill's, which is refused even though the skill is
  // trusted.
  put_file(directory / "extension.json",
           R"({"schemaVersion": 1, "name": "other", "entrypoint": "skill.py", "capabilities": []})");
  EXPECT_EQ(load_trusted("").message, "demo: extension manifest fields or capabilities are invalid");
}

TEST_F(ExecutableSkill, DoesNotRunBesidePrivateFiles) {
  // Trusted first, so the refusal below can only come from the private file.
  trust();
  safety::private_files::set_rule(put_file("secret", ""), {.no_read = true});
  EXPECT_THAT(load_skill("demo").message, HasSubstr("isolated runtime"));
  // The same rule does not stop every skill: git still loads.
  EXPECT_TRUE(load_skill("git"));
}

}  // namespace
}  // namespace qorvane::memory
