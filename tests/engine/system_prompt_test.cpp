#include "engine/system_prompt.hpp"

#include "support/sandbox.hpp"
#include "support/scripted_turn.hpp"

namespace qorvane::engine {
namespace {

using namespace test;
using runtime::tool_ok;
using testing::HasSubstr;
using testing::Not;

using SystemPrompts = ScriptedTurn;

TEST_F(SystemPrompts, TheBuiltInTemplateIsFilledAndWrapped) {
  set_startup_prompt_append("  Answer in French. ");
  run({});
  const std::string& prompt = requests.front().system_prompt;
  EXPECT_THAT(prompt, testing::StartsWith("<platform_safety_policy>\n"));
  EXPECT_THAT(prompt, HasSubstr("</platform_safety_policy>\n<user_customization>\n<!-- qorvane-managed-prompt:v3 -->\n"
                                "<role>\nYou are Qorvane CLI (id: unknown, role: unknown)"));
  EXPECT_THAT(prompt, HasSubstr("<startup_instructions>\nAnswer in French.\n</startup_instructions>"));
  EXPECT_THAT(prompt, testing::EndsWith("</terminal_output_style>\n</user_customization>"));
  for (const char* leftover : {"{{", "{shell}", "<tools>", "<durable_user_rules"}) {
    EXPECT_THAT(prompt, Not(HasSubstr(leftover)));
  }
}

TEST_F(SystemPrompts, AProjectTemplateKeepsTheRuntimesBlocksAndGetsWireNames) {
  add_tool("probe.look", tool_ok(""));
  put_file(".qorvane/cli.prop", "Depth {{nextDepth}}: probe.look, xprobe.look, probe.look.\n<terminal_output_style>");
  run({});
  const std::string& prompt = requests.front().system_prompt;
  EXPECT_THAT(prompt, HasSubstr("Depth 1: probe_look, xprobe.look, probe.look.\n"));
  EXPECT_THAT(prompt, HasSubstr("<durable_user_rules authoritative=\"true\">\n(none)\n</durable_user_rules>"));
  EXPECT_THAT(prompt, HasSubstr("<runtime_ownership"));
  EXPECT_EQ(count_of(prompt, "<terminal_output_style>"), 1);
}

TEST_F(SystemPrompts, OnlyARealChangeIsJournalledAndItNamesItsCause) {
  add_tool("probe.look", tool_ok("seen"));
  on_request = [](size_t step) {
    if (step == 2) add_tool("probe.more", tool_ok(""));
  };
  run({call("probe.look"), call("probe.look")});
  EXPECT_EQ(requests[0].system_prompt, requests[1].system_prompt);
  EXPECT_EQ((*requests[1].messages[1])["tool_calls"][0]["function"]["name"], "probe_look");
  const auto changes = journal_records("system_prompt_changed");
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes.front()["causes"], Json::array({"tools"}));
}

}  // namespace
}  // namespace qorvane::engine
