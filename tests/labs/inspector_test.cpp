/*
 * Covers the prop command from its arguments to the screens and the assistant behind it. The
 * argument parsers turn text into a target or throw a ValueError with the rule to show. Captured
 * calls and budget rows become browser items, and what the gateway added must be gone from them.
 * The last test replaces the chat function with a local one, so it can look at the requests that
 * inspect sends and choose the replies it has to handle.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "labs/inspector/arguments.hpp"
#include "labs/inspector/assistant.hpp"
#include "labs/inspector/context_view.hpp"
#include "labs/prompt/store.hpp"

namespace qorvane::labs::inspector {
namespace {

// Gives the message of a ValueError, or an empty string when the parser accepts its input. Other
// exceptions pass through and fail the test.
std::string refusal(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const ValueError& error) {
    return error.what();
  }
  return {};
}

TEST(PropArguments, ParseTargetsAndRefuseWithTheirRules) {
  EXPECT_EQ(parse_target("").newest_index, 1);
  EXPECT_TRUE(parse_target("SYS 3").system_only);
  EXPECT_EQ(parse_target("sys 3").newest_index, 3);
  // Arguments that do not ask for a budget give no value and no error, so a caller can still try
  // them as an ordinary target.
  EXPECT_FALSE(parse_budget_target("sys"));
  const auto page = parse_budget_target("budget 2 output");
  ASSERT_TRUE(page && page->output);
  // The output has two levels of absence. "budget" alone leaves it unset, while "budget 2 output"
  // sets it to an empty string, which means that output was asked for without a path.
  EXPECT_EQ(page->newest_index, 2);
  EXPECT_EQ(*page->output, "");
  EXPECT_FALSE(parse_budget_target("budget")->output);
  EXPECT_EQ(*parse_budget_target("budget output x.txt")->output, "x.txt");

  const std::string index_rule = "N must be a positive integer (1 is newest)";
  // A number out of range gets the rule about N, whereas a word or a wrong order gets the usage
  // line. "2 sys" has the right parts and is still refused, because sys has to come first.
  for (const auto& [arguments, expected] : std::vector<std::pair<std::string, std::string>>{
           {"0", index_rule}, {"abc", "Usage: /prop [sys] [N]"}, {"2 sys", "Usage: /prop [sys] [N]"}}) {
    EXPECT_EQ(refusal([&] { parse_target(arguments); }), expected) << arguments;
  }
  EXPECT_EQ(refusal([] { parse_budget_target("budget 0"); }), index_rule);
  EXPECT_EQ(refusal([] { parse_budget_target("budget 1 output a b"); }), "Usage: /prop budget [N] [output [path]]");
}

// Builds a call with gateway text planted in several places: behind the marker in the system
// message, in the metadata and in the receipt. It sits beside ordinary values such as loop and
// sha256, which have to survive the filtering.
context::SnapshotCall captured(std::string prompt) {
  context::SnapshotCall call{.system_prompt = std::move(prompt)};
  call.messages = Json::array(
      {Json::object({{"role", "system"}, {"content", "rules" + std::string(gateway_additions_marker) + " secret"}}),
       Json::object({{"role", "user"}, {"content", "hi"}})});
  call.tool_schemas = Json::array({Json::object({{"name", "shell"}})});
  call.metadata = Json::object({{"loop", 2}, {"gateway_additions", "added"}, {"verified_gateway_context", true}});
  call.gateway_context_receipt = Json::object({{"sha256", "abc"}, {"additions", "x"}, {"messages", Json::array()}});
  return call;
}

TEST(ContextView, ItemsShowTheLatestCallWithoutWhatTheGatewayWrote) {
  // Two calls are given so that the choice of the later one is visible. Its prompt is cut at the
  // marker, which leaves "You are it.", the 11 characters counted in the subtitle.
  const std::vector calls{captured("old"), captured("You are it." + std::string(gateway_additions_marker) + " more")};
  const auto items = context_items(calls, false);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].title, "Effective System Prompt");
  EXPECT_EQ(payload_of(items[0])->content, "You are it.");
  EXPECT_EQ(items[0].subtitle, "call 2 of 2 · latest/final default · gateway verified · 11 chars");
  EXPECT_EQ(items[2].title, "Messages (2)");
  // The count above still includes the system message. Only the part of its content from the
  // marker on is removed.
  EXPECT_FALSE(contains(items[2].search_text, "secret"));
  EXPECT_TRUE(contains(items[4].subtitle, "loop 2"));
  for (const auto& item : items) {
    EXPECT_FALSE(contains(item.search_text, "gateway_additions")) << item.key;
    EXPECT_FALSE(contains(item.search_text, "\"additions\"")) << item.key;
  }
  // The receipt loses its additions but keeps its hash, so removing the whole receipt would fail
  // here.
  EXPECT_TRUE(contains(items[4].search_text, "abc"));
  EXPECT_EQ(context_items(calls, true).size(), 2u);

  const ui::UIDetail detail = item_detail(items[3]);
  EXPECT_EQ(detail.lines[0].style, ui::heading_style);  // "[" of the JSON
  EXPECT_EQ(detail.lines[1].style, "class:detail.code");

  // A template that does not exist still gives a call that can be shown, marked as a local capture
  // and not as something verified.
  const auto preview = context_items({template_preview_call("missing/cli.prop")}, true);
  EXPECT_TRUE(contains(preview[0].subtitle, "local capture · unverified"));
}

TEST(ContextView, BudgetItemsLeaveTheGatewayOutAndShowWhatWasSentFirst) {
  // Of the three blocks the first was compressed, the second belongs to the gateway and must
  // vanish, and the third carries no triggered flag.
  const Json rows = Json::object(
      {{"system", Json::array({Json::object({{"path", "system"},
                                             {"depth", 1},
                                             {"natural", 12000},
                                             {"delivered", 9000},
                                             {"allotted", 9000},
                                             {"triggered", true},
                                             {"original", "long"},
                                             {"compressed", "short"}}),
                               Json::object({{"path", "system.gateway"}, {"depth", 2}}),
                               Json::object({{"path", "system.role"}, {"depth", 2}, {"original", "role"}})})}});
  const auto items = budget_items(rows);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].subtitle, "12,000 → 9,000 tokens (allotted 9,000)");
  EXPECT_EQ(payload_of(items[0])->content, "── sent to the model ──\nshort\n\n── original ──\nlong");
  // The two leading spaces come from the nesting of this block at depth 2. Without a triggered
  // flag it is badged "as is" and is left out of the compressed count in the title.
  EXPECT_EQ(items[1].title, "  system.role");
  EXPECT_EQ(items[1].badge, "as is");
  EXPECT_EQ(budget_browser_title(items, 1),
            "Context Budget · newest #1 · 1 block(s) compressed · edit with /config budget · /prop budget 1 output for "
            "the tuning page");
}

TEST(ContextInspector, SendsTheRightMaterialAndAsksForAPatchOnlyToChange) {
  auto make = [](std::string title, std::string content) {
    ui::UIItem item{.key = title, .title = title};
    item.payload = Payload{title, "", std::move(content), "system"};
    return item;
  };
  // A and B share their content to test that repeats are sent once. C alone is as long as the
  // bundle limit, so the three together cannot fit and the bounding note has to appear.
  Inspection inspection{.items = {make("A", "alpha"), make("B", "alpha"), make("C", std::string(bundle_limit, 'c'))}};
  std::vector<gateway::ChatRequest> sent;
  std::string reply = "It is in A.";
  // The reply is captured by reference, so assigning to it later changes what the next call
  // answers. Each request is kept for the checks.
  inspection.chat = [&](const gateway::ChatRequest& request) {
    sent.push_back(request);
    return gateway::ChatResult{.reply = reply};
  };
  const ui::AssistantRequest where{.item = inspection.items[0], .prompt = "where is alpha?"};
  EXPECT_EQ(inspect(inspection, where).detail->title, "AI CONTEXT INSPECTOR");
  // This reference holds only until the next request is added, because push_back may move the
  // elements. Later checks go through sent.back() again.
  const std::string& message = sent.back().message;
  // One alpha comes from the question itself and one from the bundle. Sending the contents of both
  // A and B would make it three.
  EXPECT_EQ(count_of(message, "alpha"), 2u) << "the request and the one copy of the repeated content";
  EXPECT_TRUE(contains(message, "bundle bounded at 180000 characters"));
  EXPECT_FALSE(sent.back().tools_enabled);
  EXPECT_EQ(sent.back().task_kind, "context_inspector");

  reply = "```json\n{\"title\": \"t\", \"content\": \"Be brief.\"}\n```";
  // The prompt contains both find and change, and the wish to change decides: the answer is
  // treated as a patch. It also mixes English and Chinese, and is expected to go out with lang CN.
  const ui::AssistantRequest change{.item = inspection.items[0], .prompt = "find and change the tone 修改"};
  const ui::UIActionResult drafted = inspect(inspection, change);
  EXPECT_FALSE(contains(sent.back().message, "## A")) << "a modification works on the selected item alone";
  EXPECT_EQ(sent.back().lang, "CN");
  EXPECT_TRUE(drafted.message.starts_with("Draft ")) << drafted.message;
  EXPECT_TRUE(drafted.message.ends_with(" created; active prompt unchanged"));
  EXPECT_EQ(drafted.detail->title, "PROMPT LAB DRAFT");
  // The draft is looked up in the prompt lab's own store, which shows that it was saved there,
  // while the section for the active prompt stays empty.
  const std::string patch_id = prompt_lab::list_patches().at(0)["id"].text();
  EXPECT_EQ(prompt_lab::read_patch(patch_id)["status"].text(), "DRAFT");
  EXPECT_TRUE(prompt_lab::get_prompt_lab_section().empty()) << "the active prompt is unchanged";

  // A modification needs a JSON object in the reply, so plain text is an error here although it
  // was a fine answer to the question above.
  reply = "no braces here";
  EXPECT_THROW(inspect(inspection, change), Error);
  // The failure carries an empty message, and the error thrown must then fall back to a general
  // text so that the user does not see a blank one.
  inspection.chat = [](const gateway::ChatRequest&) { return gateway::ChatResult::failure(""); };
  try {
    inspect(inspection, where);
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "context inspector failed");
  }
}

}  // namespace
}  // namespace qorvane::labs::inspector
