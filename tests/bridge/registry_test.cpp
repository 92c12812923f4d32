#include "bridge/registry.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "base/locked.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/terminals.hpp"
#include "safety/credential_content.hpp"
#include "safety/private_files.hpp"
#include "support/fake_session.hpp"
#include "support/sandbox.hpp"
#include "work/modes.hpp"

namespace qorvane::bridge {
namespace {

using testing::ElementsAre;

class Registry : public testing::Test {
 protected:
  Registry() {
    // Requests may still be running when a test ends: the sink owns what it writes to.
    registry->set_sink([events = events_](const Json::Array& events_in, const std::string& req_id) {
      auto all = events->lock();
      for (Json event : events_in) all->push_back(event.set("reqId", req_id));
    });
  }
  ~Registry() override { registry->unregister(); }

  /// Admits and submits one message, as the bridge does.
  bool send(const std::string& id, const std::string& kind, Json payload = Json::object()) {
    if (!registry->reserve(kind)) return false;
    registry->submit(Json::object({{"reqId", id}, {"kind", kind}, {"payload", std::move(payload)}}));
    return true;
  }
  std::vector<Json> of(const std::string& id) {
    std::vector<Json> found;
    const auto all = events_->lock();
    for (const Json& event : *all) {
      if (event["reqId"].str() == id) found.push_back(event);
    }
    return found;
  }
  /// The request's final event, once it came.
  Json final_of(const std::string& id) {
    Json final;
    test::eventually([&] {
      for (const Json& event : of(id)) {
        if (event["type"].str() == "final") final = event;
      }
      return !final.is_null();
    });
    return final;
  }
  bool has(const std::string& id, const std::string& type) {
    return test::eventually(
        [&] { return std::ranges::any_of(of(id), [&](const Json& event) { return event["type"].str() == type; }); });
  }
  Strings types(const std::string& id) {
    Strings found;
    for (const Json& event : of(id)) found.push_back(event["type"].str());
    return found;
  }

  /// Those of `ids` that have started: they asked for their approval.
  Strings started(const Strings& ids) {
    Strings found;
    for (const std::string& id : ids) {
      if (!of(id).empty()) found.push_back(id);
    }
    return found;
  }
  static Strings numbered(std::string_view prefix, int count) {
    Strings ids;
    for (int i = 0; i < count; ++i) ids.push_back(fmt::format("{}{}", prefix, i));
    return ids;
  }

  std::shared_ptr<AgentRegistry> registry = AgentRegistry::create(nullptr);
  std::shared_ptr<Locked<std::vector<Json>>> events_ = std::make_shared<Locked<std::vector<Json>>>();
};

TEST_F(Registry, AnswersFaultyRequestsWithOneFailingFinal) {
  const std::vector<std::tuple<std::string, Json, std::string>> cases{
      {"warp", Json::object(), "unknown kind 'warp'"},
      {"session-open", Json::object(), "'session-open' is only available to a hosted application"},
      {"abort", Json::object(), "missing 'targetReqId' in abort payload"},
      {"abort", Json::object({{"targetReqId", "gone"}}), "request 'gone' not found or not abortable"},
      {"approval-response", Json::object(), "missing 'targetReqId' in approval-response"},
      {"approval-response", Json::object({{"targetReqId", "gone"}}), "no pending approval for 'gone'"},
      {"exec", Json::object(), "missing 'command' in payload"},
      {"query", Json::object({{"what", "mood"}}), "unknown query.what='mood'"},
      {"delegate", Json::object({{"goal", "  "}}), "missing 'goal' in delegate payload"},
      {"delegate", Json::object({{"goal", 5}}), "handler exception: 'goal' must be a string"},
      // Refused before the sender is asked to approve what could not run.
      {"delegate", Json::object({{"goal", "g"}, {"maxLoops", "many"}}),
       "handler exception: 'maxLoops' must be a whole number"},
      {"chat", Json::object({{"message", 5}}), "'message' must be a string"},
      {"term-open", Json::object(), "Remote terminal relay is unavailable in local companion mode"},
      {"term-new", Json::object(), "term-new must target the primary CLI (depth 0)"},
      {"term-close", Json::object({{"name", "TERM0"}}), "term0 (primary) cannot be closed remotely"},
      {"term-close", Json::object({{"name", "nope"}}), "no sub-terminal named 'nope'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [kind, payload, summary] = cases[i];
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(send(id, kind, payload));
    const Json final = final_of(id);
    EXPECT_EQ(final["meta"]["status"].str(), "fail") << kind;
    EXPECT_EQ(final["content"].str(), summary) << kind;
  }
  ASSERT_TRUE(test::eventually([&] { return registry->counts(Group::task).accepted == 0; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::ranges::count(types("r" + std::to_string(i)), "final"), 1);
  }
}

TEST_F(Registry, StreamsAnApprovedCommandInWholeLines) {
  registry->set_app_mode(Json::object({{"approval", "auto"}}));
  ASSERT_TRUE(send("e1", "exec", Json::object({{"command", "printf 'a\\nb'"}})));
  EXPECT_EQ(final_of("e1")["content"].str(), "exit=0");
  EXPECT_THAT(types("e1"), ElementsAre("approval-decided", "cmd-start", "stdout", "stdout", "cmd-end", "final"));
  const std::vector<Json> events = of("e1");
  EXPECT_EQ(events[0]["content"].str(), "approve: printf 'a\\nb'");
  EXPECT_EQ(events[2]["content"].str(), "a\r\n") << "the pseudo-terminal's line ends";
  EXPECT_EQ(events[3]["content"].str(), "b");
  EXPECT_EQ(events[4]["meta"]["exitCode"].as_int(), 0);

  ASSERT_TRUE(send("e2", "exec", Json::object({{"command", "echo a; exit 3"}, {"timeout", "abc"}})));
  EXPECT_EQ(final_of("e2")["meta"]["status"].str(), "fail");
  EXPECT_EQ(final_of("e2")["content"].str(), "exit=3");

  ASSERT_TRUE(send("e3", "exec", Json::object({{"command", "sleep 5"}, {"timeout", 1}})));
  EXPECT_EQ(final_of("e3")["content"].str(), "timeout after 1s");
  EXPECT_EQ(of("e3").at(of("e3").size() - 2)["meta"]["exitCode"].as_int(), -1);

  ASSERT_TRUE(send("e4", "exec", Json::object({{"command", "true"}, {"cwd", "nowhere"}})));
  EXPECT_EQ(final_of("e4")["content"].str(),
            "invalid cwd: not a directory: " + (test::sandbox() / "project" / "nowhere").string());
  EXPECT_THAT(types("e4"), ElementsAre("approval-decided", "cmd-start", "final"));
}

TEST_F(Registry, KeepsALongOutputWholeToItsEnd) {
  registry->set_app_mode(Json::object({{"approval", "auto"}}));
  ASSERT_TRUE(send("big", "exec", Json::object({{"command", "seq 1 20000"}})));
  EXPECT_EQ(final_of("big")["content"].str(), "exit=0");
  std::string output;
  for (const Json& event : of("big")) {
    if (event["type"].str() == "stdout") output += event["content"].str();
  }
  EXPECT_TRUE(output.ends_with("19999\r\n20000\r\n"));
  EXPECT_EQ(std::ranges::count(output, '\n'), 20000);
}

TEST_F(Registry, AsksTheSenderAndTakesOnlyApproveAsConsent) {
  registry->set_app_mode(Json::object({{"approval", "ask"}}));
  ASSERT_TRUE(send("r1", "exec", Json::object({{"command", "echo a; exit 3"}})));
  ASSERT_TRUE(has("r1", "needs-approval"));
  const Json asked = of("r1").front();
  EXPECT_EQ(asked["content"].str(), "Approve execution of: echo a; exit 3");
  EXPECT_EQ(asked["meta"]["targetReqId"].str(), "r1");
  EXPECT_TRUE(asked["meta"]["autoApproveAfter"].is_null());

  ASSERT_TRUE(send("c1", "approval-response", Json::object({{"targetReqId", "r1"}, {"decision", "modify"}})));
  EXPECT_EQ(final_of("c1")["content"].str(), "approval modify applied to r1");
  EXPECT_EQ(final_of("r1")["meta"]["status"].str(), "aborted");
  EXPECT_EQ(final_of("r1")["content"].str(), "User modify: echo a; exit 3");

  ASSERT_TRUE(send("r2", "exec", Json::object({{"command", "echo a; exit 3"}})));
  ASSERT_TRUE(has("r2", "needs-approval"));
  ASSERT_TRUE(send("c2", "approval-response", Json::object({{"targetReqId", "r2"}, {"decision", "approve"}})));
  EXPECT_EQ(final_of("r2")["content"].str(), "exit=3");
  EXPECT_THAT(types("r2"), ElementsAre("needs-approval", "cmd-start", "stdout", "cmd-end", "final"));
}

TEST_F(Registry, AConfirmationIsPutToTheSenderWhateverTheApplicationApprovesByItself) {
  registry->set_app_mode(Json::object({{"approval", "auto"}}));
  ASSERT_TRUE(work::modes::set_session_mode("auto"));
  const runtime::DepsPtr deps = registry->build_loop_deps("t1");
  EXPECT_TRUE(deps->request_command_approval("true", "")) << "a command is the application's to approve";
  std::atomic<int> answer = -1;
  std::thread asking([&] { answer = deps->request_confirmation("app.trust other", "Manifest: {}") ? 1 : 0; });
  ASSERT_TRUE(has("t1", "needs-approval"));
  const Json asked = of("t1").back();
  EXPECT_EQ(asked["meta"]["command"].str(), "app.trust other\nManifest: {}");
  EXPECT_TRUE(asked["meta"]["autoApproveAfter"].is_null()) << "no window grants it unanswered";
  ASSERT_TRUE(send("t1-ok", "approval-response", Json::object({{"targetReqId", "t1"}, {"decision", "approve"}})));
  asking.join();
  EXPECT_EQ(answer, 1);
}

TEST_F(Registry, InAutoModeAnUnansweredApprovalIsGrantedWhenItsWindowEnds) {
  ASSERT_TRUE(work::modes::set_session_mode("auto"));
  registry->set_app_mode(Json::object({{"approval", "ask"}}));
  ASSERT_TRUE(send("rm1", "exec", Json::object({{"command", "rm -f gone.txt"}})));
  ASSERT_TRUE(has("rm1", "needs-approval"));
  EXPECT_EQ(of("rm1").front()["meta"]["autoApproveAfter"].as_double(), 60.0) << "a deletion gets the longer window";
  ASSERT_TRUE(send("rm1-no", "abort", Json::object({{"targetReqId", "rm1"}})));
  EXPECT_EQ(final_of("rm1")["meta"]["status"].str(), "aborted");

  ASSERT_TRUE(send("e1", "exec", Json::object({{"command", "echo granted"}})));
  ASSERT_TRUE(has("e1", "needs-approval"));
  EXPECT_EQ(of("e1").front()["meta"]["autoApproveAfter"].as_double(), 3.0);
  EXPECT_EQ(final_of("e1")["content"].str(), "exit=0") << "nobody answered within 3 s";
}

TEST_F(Registry, RefusesAtOnceBeyondItsGroupsAndStillTakesControlRequests) {
  registry->set_app_mode(Json::object({{"approval", "ask"}}));
  const Strings ids = numbered("w", 24);
  for (const std::string& id : ids) ASSERT_TRUE(send(id, "exec", Json::object({{"command", "true"}})));
  EXPECT_FALSE(send("w24", "exec", Json::object({{"command", "true"}}))) << "8 running and 16 waiting fill the group";
  ASSERT_TRUE(test::eventually([&] { return started(ids).size() == 8; }));
  EXPECT_EQ(registry->counts(Group::task).running, 8);

  const std::string first = started(ids).front();
  ASSERT_TRUE(send("a1", "abort", Json::object({{"targetReqId", first}, {"reason", "enough"}})));
  EXPECT_EQ(final_of("a1")["content"].str(), "pending approval for " + first + " rejected");
  EXPECT_EQ(final_of(first)["content"].str(), "User reject: true");
  ASSERT_TRUE(test::eventually([&] { return started(ids).size() == 9; })) << "one place freed, one request started";

  registry->unregister();
  ASSERT_TRUE(test::eventually([&] { return registry->counts(Group::task).accepted == 0; }));
  EXPECT_EQ(registry->counts(Group::task).running, 0);
  const Strings ran = started(ids);
  EXPECT_EQ(ran.size(), 9U) << "waiting requests give up without an event";
  EXPECT_EQ(final_of(ran.back())["content"].str(),
            ran.back() == first ? "User reject: true" : "The bridge stopped before the approval was answered: true");
  EXPECT_FALSE(send("late", "query", Json::object({{"what", "cwd"}})));
}

TEST_F(Registry, LowersItsWorkerLimitWithoutStoppingRunningRequests) {
  registry->set_app_mode(Json::object({{"approval", "ask"}}));
  const Strings ids = numbered("w", 9);
  for (const std::string& id : ids) ASSERT_TRUE(send(id, "exec", Json::object({{"command", "true"}})));
  ASSERT_TRUE(test::eventually([&] { return started(ids).size() == 8; }));
  foundation::set_runtime_config("remote_max_workers", 2);
  const Strings running = started(ids);
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(send("x" + running[i], "abort", Json::object({{"targetReqId", running[i]}})));
    final_of(running[i]);
  }
  ASSERT_TRUE(test::eventually([&] { return registry->counts(Group::task).running == 2; }));
  EXPECT_EQ(started(ids).size(), 8U) << "2 run, and the limit is 2: none starts";
  ASSERT_TRUE(send("x6", "abort", Json::object({{"targetReqId", running[6]}})));
  EXPECT_TRUE(test::eventually([&] { return started(ids).size() == 9; }));
  foundation::reset_runtime_config();
}

TEST_F(Registry, AnswersQueriesWithoutSecretsOrPrivateEntries) {
  test::put_file("visible.txt", "x");
  safety::private_files::set_rule(test::put_file("notes.txt", "mine"), {.hidden = true});
  setenv("AWS_SECRET_ACCESS_KEY", "hidden", 1);
  setenv("LANG", "C.UTF-8", 1);

  ASSERT_TRUE(send("q1", "query", Json::object({{"what", "env"}})));
  const Json env = final_of("q1")["meta"]["data"];
  for (const std::string& key : env.keys())
    EXPECT_THAT(key, testing::AnyOf("LANG", "LC_ALL", "SHELL", "TERM", "COLORTERM"));
  EXPECT_EQ(env["LANG"].str(), "C.UTF-8");

  ASSERT_TRUE(send("q2", "query", Json::object({{"what", "files"}})));
  const Strings files = final_of("q2")["meta"]["data"].strings();
  EXPECT_THAT(files, testing::Contains("visible.txt"));
  EXPECT_THAT(files, testing::Not(testing::Contains("notes.txt")));

  ASSERT_TRUE(send("q3", "query", Json::object({{"what", "term-snapshot"}, {"target", "nope"}})));
  EXPECT_EQ(final_of("q3")["content"].str(), "query term-snapshot");
  EXPECT_TRUE(final_of("q3")["meta"]["data"].is_null());

  // A terminal's screen shows the page what it would show a model.
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7MDENGbPxRfiCY0123";
  test::put_file(user_home() / ".aws/credentials", "[default]\naws_secret_access_key = " + secret + "\n");
  const auto session = std::make_shared<test::FakeSession>();
  runtime::register_terminal({.session = session, .command = "job", .name = runtime::root_terminal});
  session->print("$ cat ~/.aws/credentials\naws_secret_access_key = " + secret + "\n$ ");
  ASSERT_TRUE(send("q4", "query", Json::object({{"what", "term-snapshot"}, {"target", runtime::root_terminal}})));
  EXPECT_EQ(final_of("q4")["meta"]["data"].str(),
            "$ cat ~/.aws/credentials\naws_secret_access_key = " + std::string(safety::masked_credential) + "\n$ ");
}

}  // namespace
}  // namespace qorvane::bridge
