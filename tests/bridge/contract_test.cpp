#include <thread>

#include "base/files.hpp"
#include "bridge/contracts/contract_store.hpp"
#include "bridge/contracts/notify.hpp"
#include "bridge/contracts/tools.hpp"
#include "runtime/tool_registry.hpp"
#include "support/errors.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::bridge::contracts {
namespace {

using testing::HasSubstr;

const Json orders = Json::parse(R"({"summary": "orders", "responses": {"200": {"description": "ok",
    "content": {"application/json": {"schema": {"type": "object", "required": ["id"],
    "properties": {"id": {"type": "integer"}, "tags": {"type": "array", "items": {"type": "string"}}}}}}}}})");

TEST(ContractStore, NormalisesOperations) {
  EXPECT_EQ(normalize_operation("get  /api/orders").key, "GET /api/orders");
  EXPECT_EQ(normalize_operation(" post\t/a ").method, "post");
  const std::vector<std::pair<const char*, const char*>> refused{
      {"GET", "operation must be '<METHOD> <path>', e.g. 'GET /api/orders' (got 'GET')"},
      {"GET api/orders", "operation must be '<METHOD> <path>' with an absolute path (got 'GET api/orders')"},
      {"FETCH /a", "operation must be '<METHOD> <path>' with an absolute path (got 'FETCH /a')"},
      {"GET /a b", "operation must be '<METHOD> <path>' with an absolute path (got 'GET /a b')"},
  };
  for (const auto& [given, message] : refused) EXPECT_EQ(test::error_of([&] { normalize_operation(given); }), message);
}

TEST(ContractStore, FingerprintsAreCanonical) {
  const Json definition = Json::parse(
      R"({"x": [1, 2.5, true, null], "summary": "Liste der Aufträge", "responses": {"200": {"description": "ok"}}})");
  EXPECT_EQ(canonical_json(definition),
            R"({"responses":{"200":{"description":"ok"}},"summary":"Liste der Aufträge","x":[1,2.5,true,null]})");
  EXPECT_EQ(shape_fingerprint(definition), "a9b811fc980c884c37b0cd2dcf404bf6");
  test::put_file("a.py", "print(1)\n");
  make_dirs("folder");
  EXPECT_EQ(files_fingerprint({"a.py", "gone.py"}, current_dir()), "29155f56ca9ba36227a1f68b67b72317");
  EXPECT_EQ(files_fingerprint({"folder"}, current_dir()), files_fingerprint({"folder"}, "/nowhere"));
}

TEST(ContractStore, AgreeImplementVerifyAndDrift) {
  const Path project = current_dir();
  test::put_file(".gitignore", ".qorvane/\n");
  EXPECT_EQ(propose("get  /api/orders", orders, "web", "", project)["wasState"].str(), "proposed");
  test::put_file("orders.py", "def orders(): ...\n");
  EXPECT_EQ(test::error_of([&] { implement("GET /api/orders", "cli", {"orders.py"}, "", "", project); }),
            "GET /api/orders has not been agreed yet — agree to the shape before building it");
  agree("GET /api/orders", "cli", "", project);
  EXPECT_EQ(test::error_of([&] { agree("GET /api/orders", "cli", "", project); }),
            "GET /api/orders is agreed, not proposed — re-propose it to change the shape");
  EXPECT_EQ(test::error_of([&] { implement("GET /api/orders", "cli", {"orders.py", "x.py"}, "", "", project); }),
            "these files do not exist: x.py");

  test::LoopbackServer server({{.status = 200, .body = R"({"id":"7","tags":[1]})"}});
  implement("GET /api/orders", "cli", {"orders.py"}, server.url(), "", project);
  const Json verified = verify("", "", project);
  EXPECT_FALSE(verified["ok"].truthy());
  EXPECT_EQ(verified["results"][0]["problems"].strings(),
            (Strings{"response.id: expected integer, got str", "response.tags[0]: expected string, got int"}));
  EXPECT_EQ(server.requests().at(0).headers.at("accept"), "application/json");
  EXPECT_EQ(contract_status(project)["counts"], Json::object({{"drift", 1}}));

  implement("GET /api/orders", "cli", {"orders.py"}, "", "", project);
  EXPECT_TRUE(drift(false, project)["ok"].truthy());
  test::put_file("orders.py", "def orders(): return 1\n");
  const Json found = drift(true, project);
  EXPECT_EQ(found["drifted"][0]["reasons"].strings(),
            Strings{"an implementing file changed after it was declared done"});
  EXPECT_EQ(read("GET /api/orders", "", project)["lock"]["state"].str(), "drift");

  const std::string ignore = read_text(".gitignore").value();
  EXPECT_THAT(ignore, HasSubstr("!.qorvane/\n.qorvane/*\n!.qorvane/contract/\n"));
  EXPECT_TRUE(is_file(".qorvane/contract/openapi.json"));
}

TEST(ContractStore, VerifyChoosesTheDeclaredResponse) {
  const Path project = current_dir();
  Json definition = orders;
  definition.slot("responses") = Json::parse(
      R"({"201": {}, "default": {"content": {"application/json": {"schema": {"$ref": "#/components/x"}}}}})");
  propose("GET /a", definition, "web", "", project);
  agree("GET /a", "cli", "", project);
  test::put_file("a.py", "");
  test::LoopbackServer server({{.status = 200, .body = "[]"}, {.status = 404, .body = ""}});
  implement("GET /a", "cli", {"a.py"}, server.url() + "/", "", project);
  // An unresolved reference is an empty schema, which accepts anything.
  EXPECT_TRUE(verify("GET /a", "", project)["ok"].truthy());
  propose("GET /b", Json::parse(R"({"responses": {"201": {}, "400": {}}})"), "web", "", project);
  agree("GET /b", "cli", "", project);
  implement("GET /b", "cli", {"a.py"}, server.url(), "", project);
  EXPECT_EQ(verify("GET /b", "", project)["results"][0]["problems"][0].str(),
            "status 404 is not declared (contract declares 201, 400)");
  propose("GET /c/{id}", definition, "web", "", project);
  EXPECT_THAT(verify("GET /c/{id}", server.url(), project)["results"][0]["error"].str(), HasSubstr("has parameters"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ContractStore, VerifyFollowsRedirectsWithinTheOriginOnly) {
  const Path project = current_dir();
  test::LoopbackServer server([](const test::LoopbackServer::Request& request) {
    const std::string port = request.headers.at("host").substr(request.headers.at("host").find(':'));
    if (request.path == "/a") return test::LoopbackServer::Reply{.status = 302, .headers = {"Location: /a/"}};
    if (request.path == "/away")
      return test::LoopbackServer::Reply{.status = 307, .headers = {"Location: http://localhost" + port + "/a/"}};
    return test::LoopbackServer::Reply{.body = R"({"id": 7})", .headers = {"Content-Type: application/json"}};
  });
  test::put_file("a.py", "");
  for (const char* operation : {"GET /a", "GET /away"}) {
    propose(operation, orders, "web", "", project);
    agree(operation, "cli", "", project);
    implement(operation, "cli", {"a.py"}, server.url(), "", project);
  }
  const Json followed = verify("GET /a", "", project)["results"][0];
  EXPECT_TRUE(followed["ok"].truthy()) << followed;
  EXPECT_EQ(followed["status"], Json(200));
  EXPECT_EQ(read("GET /a", "", project)["lock"]["state"].str(), "verified");

  const Json left = verify("GET /away", "", project)["results"][0];
  EXPECT_FALSE(left["ok"].truthy());
  EXPECT_THAT(left["error"].str(), HasSubstr("redirected off " + server.url() + " to http://localhost"));
  EXPECT_EQ(read("GET /away", "", project)["lock"]["state"].str(), "implemented");
  EXPECT_EQ(server.requests().size(), 3u);  // never the other origin's
}

TEST(ContractStore, CounterOfferMockAndHistory) {
  const Path project = current_dir();
  propose("GET /o", orders, "web", "", project);
  agree("GET /o", "cli", "", project);
  const Json again = propose("GET /o", orders, "web", "", project);
  EXPECT_EQ(again["wasState"].str(), "agreed");
  const Json entry = read("GET /o", "", project)["lock"];
  EXPECT_EQ(entry["history"][2]["note"].str(), "counter-offer (was agreed)");
  EXPECT_EQ(entry["agreedBy"].str(), "cli");

  Json both = orders;
  both.slot("responses")
      .set("201", Json::parse(R"({"content": {"application/json": {"schema": {"type": "string", "default": null}}}})"));
  propose("POST /o", both, "web", "", project);
  EXPECT_EQ(mock_response("POST /o", project)["status"].str(), "200");
  EXPECT_EQ(mock_response("POST /o", project)["body"], Json::parse(R"({"id": 0, "tags": ["string"]})"));

  for (int i = 0; i < 60; ++i) propose("GET /o", orders, "web", std::to_string(i), project);
  const Json history = read("GET /o", "", project)["lock"]["history"];
  EXPECT_EQ(history.size(), 50u);
  EXPECT_EQ(history[49]["note"].str(), "59");
}

TEST(ContractStore, ParallelTransitionsAreAllKept) {
  const Path project = current_dir();
  for (int i = 0; i < 2; ++i) propose(fmt::format("GET /shared{}", i), orders, "web", "", project);
  std::vector<std::thread> agents;
  for (int agent = 0; agent < 4; ++agent)
    agents.emplace_back([&, agent] {
      for (int i = 0; i < 10; ++i) propose(fmt::format("GET /a{}/{}", agent, i), orders, "web", "", project);
      if (agent < 2) agree(fmt::format("GET /shared{}", agent), "cli", "", project);
    });
  for (std::thread& each : agents) each.join();
  const Json counts = contract_status(project)["counts"];
  EXPECT_EQ(counts["proposed"].as_int(), 40);
  EXPECT_EQ(counts["agreed"].as_int(), 2);
}

TEST(ContractStore, UnreadableFilesStopEveryOperation) {
  test::put_file(".qorvane/contract/contract.lock.json", "[]");
  EXPECT_THAT(test::error_of([] { contract_status(current_dir()); }), HasSubstr("must contain a JSON object"));
  test::put_file(".qorvane/contract/contract.lock.json", "{");
  EXPECT_THAT(test::error_of([] { contract_status(current_dir()); }), HasSubstr("is not readable JSON"));
}

TEST(ContractTools, AnnounceOnlySuccessfulChangesOnce) {
  register_contract_tools();
  std::vector<Json> events;
  set_notice_sink([&](const Json& event) {
    events.push_back(event);
    return true;
  });
  runtime::ToolCtx ctx{.agent_id = "primary"};
  const auto call = [&](const std::string& name, const Json& args) {
    return runtime::get_registry().invoke(name, args, ctx);
  };
  const Json args = Json::object({{"operation", "GET /x"}, {"definition", orders}});
  EXPECT_TRUE(call("contract.propose", args)["ok"].truthy());
  EXPECT_TRUE(call("contract.propose", args)["ok"].truthy());
  call("contract.propose", Json::object({{"operation", "GET /y"}, {"definition", orders}}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["content"].str(), "contract proposed: GET /x");
  EXPECT_EQ(events[0]["meta"]["action"].str(), "reread-contract");
  EXPECT_EQ(read("GET /x", "", current_dir())["lock"]["proposedBy"].str(), "cli:primary");

  const Json refused = call("contract.implement", Json::object({{"operation", "GET /x"}, {"files", Json::array()}}));
  EXPECT_EQ(refused["error"].str(), "name at least one file that implements this operation");
  EXPECT_FALSE(call("contract.mock", Json::object({{"operation", "GET /x"}, {"path", "/x"}}))["ok"].truthy());
  EXPECT_EQ(call("contract.verify", Json::object())["note"].str(), "nothing is implemented yet");
  EXPECT_EQ(events.back()["content"].str(), "contract verified");
  set_notice_sink({});
  // Without a web bridge in the process, nothing is announced and every tool still works.
  EXPECT_FALSE(push("agreed", Json::object({{"operation", "GET /z"}})));
  EXPECT_TRUE(call("contract.status", Json::object())["ok"].truthy());
}

}  // namespace
}  // namespace qorvane::bridge::contracts
