/*
 * Checks the path of a tool call through the registry: the arguments are coerced to the schema and
 * validated, the tool runs, and its value or exception becomes a result object. Further tests
 * cover who may register or replace a name, what an outside tool sees of its caller, the text that
 * describes the tools to the model, and binding from stored records. The fixture gives its tests a
 * registry with an echo tool, which returns the arguments as they look after coercion.
 */
#include "runtime/tool_registry.hpp"

#include "safety/private_files.hpp"
#include "support/sandbox.hpp"

namespace qorvane::runtime {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

ToolResult echo(const Json& args, ToolCtx&) { return tool_ok(args); }

class Tools : public testing::Test {
 protected:
  // The constructor body runs after all members are initialised, so it can use schema and registry
  // although they are declared further down.
  Tools() { registry.register_tool({.name = "echo", .schema = schema, .invoke = echo}); }
  ToolResult call(const std::string& name, std::string_view args = "{}") {
    return registry.invoke(name, Json::parse(args), ctx);
  }

  const Json schema = Json::parse(R"({"type": "object", "additionalProperties": false, "properties": {
      "limit": {"type": "integer", "minimum": 1}, "ratio": {"type": "number", "maximum": 7.5}, "on": {"type": "boolean"},
      "ids": {"type": "array", "items": {"type": "integer"}, "maxItems": 2}, "either": {"type": ["string", "integer"]},
      "page": {"anyOf": [{"type": "integer"}, {"type": "string"}]}, "kind": {"enum": ["a", "b"]},
      "name": {"type": "string", "pattern": "^x", "maxLength": 2}, "broken": {"pattern": "(", "minLength": "3"},
      "options": {"type": "object", "required": ["mode"], "properties": {"mode": {"type": "integer"}}}}})");
  ToolRegistry registry;
  ToolCtx ctx;
};

TEST_F(Tools, CoercesWhatLosesNothing) {
  // A lone "7" is wrapped into a list and converted, since ids takes integers. "42" stays text
  // because either also allows strings, and 5.0 becomes 5 for page but stays a float for ratio.
  // "xé" fits maxLength=2 because characters are counted, not bytes.
  EXPECT_EQ(call("echo", R"({"limit": " 100 ", "on": "Yes", "ids": "7", "either": "42", "page": 5.0, "ratio": 5.0,
                             "name": "xé", "options": {"mode": "3"}})")["result"]
                .compact(),
            R"({"limit":100,"on":true,"ids":[7],"either":"42","page":5,"ratio":5.0,"name":"xé","options":{"mode":3}})");
}

TEST_F(Tools, ReportsTheFirstViolation) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"([1])", "expected object, got list"},
      {R"({"limit": "1e3"})", "param 'limit': expected integer, got str"},
      {R"({"limit": 1e300})", "param 'limit': expected integer, got float"},
      {R"({"limit": 0})", "param 'limit': below minimum=1"},
      {R"({"ratio": 8})", "param 'ratio': above maximum=7.5"},
      {R"({"on": 1})", "param 'on': expected boolean, got int"},
      {R"({"page": null})", "param 'page': expected integer or string, got NoneType"},
      {R"({"ids": [1, "x"]})", "param 'ids[1]': expected integer, got str"},
      {R"({"ids": [1, 2, 3]})", "param 'ids': more than maxItems=2"},
      {R"({"kind": "c"})", "param 'kind': value is not in enum ['a', 'b']"},
      {R"({"name": "y"})", "param 'name': does not match pattern"},
      {R"({"name": "xyz"})", "param 'name': longer than maxLength=2"},
      {R"({"broken": "y"})", "param 'broken': tool schema has an invalid pattern"},
      {R"({"options": {}})", "missing required param 'options.mode'"},
      {R"({"zeta": 1, "alpha": 1})", "param '(root)': unexpected property 'alpha'"},
  };
  // A number is refused when converting it would be a guess or would not fit, as with "1e3" and
  // 1e300. Of two unexpected properties the alphabetically first is named, alpha, although zeta is
  // written first. Items and nested members are reported by path, such as ids[1] and options.mode.
  for (const auto& [args, error] : cases) EXPECT_EQ(call("echo", args)["error"].str(), error);
  EXPECT_THAT(call("echo", "[]").keys(), ElementsAre("ok", "tool", "error", "_validation_error"));
}

TEST_F(Tools, FailuresBecomeResultsButInterruptsPass) {
  registry.register_tool({.name = "bad", .invoke = [](const Json&, ToolCtx&) -> Json { throw ValueError("no"); }});
  registry.register_tool({.name = "stop", .invoke = [](const Json&, ToolCtx&) -> Json { throw Interrupted(); }});
  registry.register_tool({.name = "bare", .invoke = [](const Json&, ToolCtx&) -> Json { return "done"; }});
  // The tool behind this name is echo, which opens no file, so the PrivateFileError below has to
  // come from the registry's own check of the path argument.
  registry.register_tool({.name = "fs.read", .invoke = echo});
  safety::private_files::set_rule(test::put_file("secret", "x"), {.no_read = true});

  EXPECT_EQ(call("bad")["error"].str(), "ValueError: no");
  EXPECT_THROW(call("stop"), Interrupted);
  EXPECT_EQ(call("bare").compact(), R"({"ok":true,"result":"done","tool":"bare"})");
  EXPECT_EQ(call("nope").compact(), R"({"ok":false,"error":"tool 'nope' not found","tool":"nope"})");
  EXPECT_THAT(call("fs.read", R"({"path": "secret"})")["error"].str(), StartsWith("PrivateFileError: "));
}

TEST_F(Tools, OutsideToolsNeitherShadowOthersNorSeeTheCaller) {
  const auto spy = [](const Json&, ToolCtx& seen) {
    return Json::array({seen.agent_id, seen.session, seen.state->get("k")});
  };
  Tool tool{.name = "echo", .invoke = spy, .source = "mcp:a"};
  EXPECT_FALSE(registry.register_tool(tool));
  tool.name = "spy";
  ASSERT_TRUE(registry.register_tool(tool));
  EXPECT_EQ(call("spy")["error"].str(), "tool 'spy' is from an untrusted extension");
  // A name belongs to the source that registered it: mcp:b cannot take over spy, while mcp:a may
  // register it again with a higher trust level.
  EXPECT_FALSE(registry.register_tool({.name = "spy", .invoke = echo, .source = "mcp:b"}));
  EXPECT_FALSE(registry.register_tool({.name = "no blanks", .invoke = echo}));

  tool.trust_level = TrustLevel::trusted_extension;
  ASSERT_TRUE(registry.register_tool(tool));
  ctx = {.agent_id = "me", .session = Json::object({{"token", "t"}})};
  ctx.state->set("k", 1);
  // The outside tool gets the agent id, but an empty session in place of the token and a state
  // without the caller's "k".
  EXPECT_EQ(call("spy")["result"].compact(), R"(["me",{},null])");
  // Registering spy twice left one tool, and the refused echo does not count, so one is removed.
  EXPECT_EQ(registry.unregister_source("mcp:a"), 1);
}

TEST_F(Tools, DescribesItselfToTheModel) {
  // t10 to t28 are 19 tools, 20 with echo. The reminder lists echo and t10 to t26, which is 18
  // names, and counts the other 2.
  for (int i = 10; i < 29; ++i) registry.register_tool({.name = fmt::format("t{}", i)});
  EXPECT_THAT(registry.describe_short_reminder(), HasSubstr("t26, … (+2 more in the native schemas)\n"));
  EXPECT_THAT(registry.describe_short_reminder(ToolNames{"echo", "gone"}), HasSubstr("(1)\nNames: echo\n"));
}

TEST(BoundTools, TakeTheirRecordsReadAheadAndReadThemAgainWhenBoundTwice) {
  read_tool_records_ahead();
  bind_tools("shell", {{"shell.exec", echo}});
  const ToolPtr first = get_registry().get("shell.exec");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->description.empty());
  EXPECT_TRUE(first->schema.has("properties"));
  // The shared records gave their schema away; a second binding reads the file afresh, to the same tool.
  bind_tools("shell", {{"shell.exec", echo}});
  const ToolPtr again = get_registry().get("shell.exec");
  EXPECT_EQ(again->description, first->description);
  EXPECT_EQ(again->schema, first->schema);
  EXPECT_THROW(bind_tools("shell", {{"shell.nothing", echo}}), KeyError);
  EXPECT_THROW(bind_tools("no-such-family", {{"x", echo}}), std::exception);
}

TEST(Capabilities, FollowFromTheName) {
  EXPECT_THAT(infer_capabilities("browser.screenshot"), ElementsAre("network"));
  EXPECT_THAT(infer_capabilities("browser.click"), ElementsAre("browser.mutate", "network"));
  EXPECT_THAT(infer_capabilities("storage.get"), ElementsAre("fs.write", "network"));
  // The prefix alone does not settle the result: fs.diff gets core.other and no fs capability.
  EXPECT_THAT(infer_capabilities("fs.diff"), ElementsAre("core.other"));
}

}  // namespace
}  // namespace qorvane::runtime
