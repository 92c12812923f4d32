/*
 * Drives the application tools by name through the tool registry, as a caller would, and checks
 * their JSON answers. The fixture supplies both ways of asking the user, one that agrees to
 * everything and one that records its questions and gives a settable answer, so a test can tell
 * which of them a tool used. Trust builds up over the calls within a test, so their order matters.
 */
#include "bridge/app_tools.hpp"

#include <gmock/gmock.h>

#include "bridge/app_host.hpp"
#include "runtime/tool_registry.hpp"
#include "support/sandbox.hpp"
#include "terminal/tools.hpp"

namespace qorvane::bridge {
namespace {

// The confirmation callback captures this and is held by ctx, so ctx must not be used beyond the
// life of the fixture.
struct AppTools : testing::Test {
  AppTools() {
    terminal::register_terminal_tools();
    register_app_tools();
    auto deps = std::make_shared<runtime::LoopDeps>();
    deps->request_command_approval = [](const std::string&, const std::string&) {
      return true;
    };  // a standing "always"
    deps->request_confirmation = [this](const std::string& action, const std::string& detail) {
      asked.push_back(action + "|" + detail);
      return answer;
    };
    ctx.deps = deps;
  }
  Json call(const std::string& tool, const Json& args) { return runtime::get_registry().invoke(tool, args, ctx); }

  runtime::ToolCtx ctx;
  Strings asked;
  bool answer = true;
};

TEST_F(AppTools, TrustIsAlwaysAskedAndBoundToTheContent) {
  const Json demo = Json::object({{"name", "demo"}, {"command", "env"}});
  // No scope is given, and the manifest lands in the project's directory. Writing it does not make
  // it trusted.
  const Json written = call("app.manifest.put", Json::object({{"manifest", demo}}));
  ASSERT_TRUE(written["ok"].as_bool()) << written;
  EXPECT_EQ(written["source"].str(), (current_dir() / ".qorvane/apps/demo.json").string());
  EXPECT_FALSE(written["trusted"].as_bool());

  answer = false;
  const Json denied = call("app.trust.request", Json::object({{"name", "demo"}, {"note", "reviewed"}}));
  EXPECT_EQ(denied["error"].str(), "user denied the trust request");
  EXPECT_TRUE(denied["_user_denied"].as_bool());
  ASSERT_EQ(asked.size(), 1U) << "the confirmation is asked, never the standing approval";
  // The note comes before the question, separated by a blank line.
  EXPECT_THAT(asked[0], testing::StartsWith("app.trust demo|reviewed\n\nTrust this hosted application"));

  answer = true;
  EXPECT_EQ(call("app.trust.request", Json::object({{"name", "demo"}}))["trusted"].str(), "demo");
  // Content that is already trusted is answered without a question, which is why the count stays
  // at 2.
  EXPECT_TRUE(call("app.trust.request", Json::object({{"name", "demo"}}))["already_trusted"].as_bool());
  EXPECT_EQ(asked.size(), 2U);

  call("app.manifest.put", Json::object({{"manifest", Json::object({{"name", "demo"}, {"command", "env | wc"}})}}));
  EXPECT_FALSE(call("app.manifest.get", Json::object({{"name", "demo"}}))["trusted"].as_bool());
  call("app.trust.request", Json::object({{"name", "demo"}}));
  EXPECT_EQ(asked.size(), 3U) << "a changed manifest is asked about again";

  ctx.deps = nullptr;
  // Puts back the content that was trusted first. It has to be approved again, so trusting the
  // later version did not leave the earlier approval standing.
  call("app.manifest.put", Json::object({{"manifest", demo}}));
  EXPECT_EQ(call("app.trust.request", Json::object({{"name", "demo"}}))["error"].str(),
            "trusting requires user approval but no approval channel is available");
}

TEST_F(AppTools, RefusesBadInputWithTheReason) {
  EXPECT_EQ(call("app.manifest.put",
                 Json::object({{"manifest", Json::object({{"name", "a"}})}, {"scope", "global"}}))["error"]
                .str(),
            "scope must be project or user");
  // The tool passes on the parser's own reason.
  EXPECT_EQ(
      call("app.manifest.put", Json::object({{"manifest", Json::object({{"name", "a"}, {"port", 0}})}}))["error"].str(),
      "port must be an integer 1-65535");
  // A malformed name is an error, whereas a valid name without any trust is answered with revoked
  // set to false.
  EXPECT_EQ(call("app.trust.revoke", Json::object({{"name", "Demo"}}))["error"].str(), "invalid application name");
  EXPECT_FALSE(call("app.trust.revoke", Json::object({{"name", "demo"}}))["revoked"].as_bool());
  EXPECT_EQ(call("app.start", Json::object({{"name", "nope"}}))["error"].str(), "no application named 'nope'");
  EXPECT_EQ(call("app.stop", Json::object({{"name", "nope"}}))["error"].str(), "'nope' is not running");

  test::put_file(".qorvane/apps/broken.json", "{");
  // A broken manifest is listed as a problem and does not make the listing itself fail.
  const Json listed = call("app.list", Json::object());
  EXPECT_TRUE(listed["ok"].as_bool());
  EXPECT_EQ(listed["problems"].size(), 1U);
}

}  // namespace
}  // namespace qorvane::bridge
