/*
 * Checks how settings are converted, refused, reset and listed, and how a settings file is read
 * and written. Values offered to set_runtime_config() end up in the overrides that
 * runtime_overrides() returns, and a refused value must leave these untouched. The file cases send
 * text through parse() and apply(), which take a whole file or nothing, and render() must produce
 * text that this same path reads back.
 */
#include "foundation/runtime_config.hpp"

#include "foundation/config_file.hpp"
#include "support/errors.hpp"

namespace qorvane::foundation {
namespace {

using test::error_of;

TEST(RuntimeConfig, ConvertsToTheSettingsType) {
  // Conversion depends on the setting and on the type offered. The number 3.9 is cut to 3 and "9"
  // is brought down to the upper bound 4, OFF becomes an empty file name, and a slot list is
  // trimmed, lowercased and rid of its second agent.
  const std::tuple<const char*, Json, const char*> cases[] = {
      {"detail", " Yes ", "true"},
      {"max_loops", 3.9, "3"},
      {"shell_idle_timeout", "5", "5.0"},
      {"theme", "DARK", R"("dark")"},
      {"intent_self_ask_rounds", "9", "4"},
      {"critic_prompt_file", " OFF ", R"("")"},
      {"rprompt_slot_order", " Agent, MODE,,agent", R"("agent,mode")"},
      {"budget.system.min", "12.7", "12"},
      {"budget.tools.shrink", " None", R"("none")"},
  };
  for (const auto& [key, offered, stored] : cases) {
    EXPECT_TRUE(set_runtime_config(key, offered));
    EXPECT_EQ(get_runtime_config(key).dump(), stored) << key;
  }
  // An unknown key is reported by the return value; an exception is kept for a known key with a
  // bad value.
  EXPECT_FALSE(set_runtime_config("no_such_key", 1));
}

TEST(RuntimeConfig, ARefusalSaysWhyAndChangesNothing) {
  const std::array<std::string, 3> cases[] = {
      {"detail", "enabled", " expects a boolean: true/false, yes/no, on/off, or 1/0"},
      {"max_loops", "3.0", " expects an integer, got '3.0'"},
      {"loop_delay", "nan", " expects a number, got 'nan'"},
      {"budget.chars_per_token", "inf", " expects a number, got 'inf'"},
      {"loop_delay", "-1", " must be 0 or greater"},
      {"remote_max_workers", "0", " must be greater than 0"},
      {"shell_idle_timeout", "4", " must be between 5 and 86400"},
      {"theme", "neon", " expects auto, dark, light, mono"},
      {"rprompt_slot_order", "x",
       " contains unknown slot 'x'; expected messages, agent, mode, model, effort, terminal"},
      {"browser_action_delay_min", "2", " cannot exceed browser_action_delay_max"},
      {"budget.system.share", "1.5", " must be between 0 and 1"},
      {"budget.hysteresis", "0", " must be greater than 0"},
  };
  for (const auto& [key, offered, why] : cases)
    EXPECT_EQ(error_of([&] { set_runtime_config(key, offered); }), key + why);
  // 0.7 is within range by itself, and is refused because it would no longer lie below the
  // background threshold.
  EXPECT_EQ(error_of([] { set_runtime_config("budget.thread.compact_target", 0.7); }),
            "Compaction requires target < background < foreground <= 1");
  EXPECT_TRUE(runtime_overrides().empty());
}

TEST(RuntimeConfig, MaxModeLiftsTheTurnCapUntilAReset) {
  set_runtime_config("max_tokens", 100);
  apply_max_config();
  // Here 0 stands for no limit, which is why the note for child turns is empty as well.
  EXPECT_EQ(config_int("max_tokens"), 0);
  EXPECT_EQ(child_turn_limit_note(), "");
  reset_runtime_config();
  EXPECT_EQ(bounded_turn_limit(), 30);
}

TEST(RuntimeConfig, AListingMasksTheSearchKey) {
  set_runtime_config("search_qorvane_api_key", "mine");
  EXPECT_EQ(describe_setting("search_qorvane_api_key")->shown_value(), "********");
}

TEST(ConfigFile, ReadsLinesAsTheyAreTyped) {
  // The apostrophe in the comment opens no quotation, the /config prefix is optional and ignores
  // case, and budget words may be parted by spaces or dots. A # ends the value unless quoted. The
  // minimum of 2 is accepted before its maximum of 3 is read, though alone it would exceed the
  // default maximum.
  config_file::apply(config_file::parse(R"(# it's a comment
/CONFIG budget system share 0.05
budget.live.share 0.06#why
search_engine "a # b" c
browser_action_delay_min 2
browser_action_delay_max 3
)"));
  EXPECT_EQ(runtime_overrides(), Json::parse(R"({"budget.system.share": 0.05, "budget.live.share": 0.06,
      "search_engine": "a # b c", "browser_action_delay_min": 2, "browser_action_delay_max": 3})"));
}

TEST(ConfigFile, OneBadLineChangesNothing) {
  const std::pair<std::string, const char*> cases[] = {
      {"theme 'dark", "line 3: No closing quotation"},
      {"Theme dark", "line 3: unknown setting: Theme"},
      {"budget system share", "line 3: budget system share: missing a value"},
      {"budget nosuch 1", "line 3: unknown budget level: budget nosuch"},
      {"budget.system.share 2", "line 3 (budget system share): budget system share must be between 0 and 1"},
  };
  for (const auto& [line, message] : cases) {
    // The valid first line shows that nothing is applied early, and the blank second line shows
    // that empty lines count towards the reported number.
    EXPECT_EQ(error_of([&] { config_file::apply(config_file::parse("detail on\n\n" + line)); }), message);
    EXPECT_TRUE(runtime_overrides().empty());
  }
  EXPECT_EQ(error_of([] { config_file::parse("# nothing\n/config\n"); }), "the file holds no settings");
}

TEST(ConfigFile, WhatIsExportedImportsUnchanged) {
  // Each text value would be misread if written bare: the backslash, the apostrophe, the # that
  // starts a comment, and the empty string that would look like a missing value.
  const Json values = Json::object({{"critic_prompt_file", R"(a\b)"},
                                    {"search_engine", "it's #1"},
                                    {"aux_model", ""},
                                    {"detail", true},
                                    {"budget.system.share", 0.3}});
  config_file::apply(config_file::parse(config_file::render(values, "5 changed setting(s)")));
  EXPECT_EQ(runtime_overrides(), values);
}

}  // namespace
}  // namespace qorvane::foundation
