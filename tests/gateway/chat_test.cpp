/*
 * Tests how call_backend_stream builds a chat request, sends and retries it, and turns the reply
 * into a ChatResult. A typical case scripts the server's replies with serve, sets the seams,
 * settings or routes it needs, makes the call and then checks the result, the requests the server
 * recorded or the usage totals. The order of a script matters, because retries and later calls
 * take the next reply from it. A few cases stop earlier and look at the prepared or serialized
 * body without sending it.
 */
#include "gateway/chat.hpp"

#include "base/utf8.hpp"
#include "fixture.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/auto_routing.hpp"
#include "gateway/chat_body.hpp"
#include "gateway/origins.hpp"
#include "gateway/routes.hpp"
#include "gateway/seams.hpp"
#include "gateway/usage.hpp"
#include "safety/credential_content.hpp"
#include "support/sandbox.hpp"
#include "tui/console.hpp"

namespace qorvane::gateway {
namespace {

using Chat = GatewayTest;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A Retry-After of 0 lets a retried refusal be tried again at once, so cases with several attempts
// do not sit out the back-off.
Reply refusal(int status, std::string body) { return {status, std::move(body), {"Retry-After: 0"}}; }

// The hook ignores its arguments and offers one schema that is a bare string, enough for tests
// that ask whether tools go out and not what they say.
void offer_one_tool() {
  seams().offer_tools = [](bool, const auto&) { return ToolOffer{.schemas = share(Json::array({"schema"}))}; };
}

TEST_F(Chat, SendsItsKeysInOrderAndCapturesWhatWasSent) {
  offer_one_tool();
  foundation::set_model_selection("auto", "acme");
  auto_routing::save({.everyday = "small"});
  foundation::save_config(Json::object({{"training_local", true}}));
  TrainingSink captured;
  seams().capture_exchange = [&](const TrainingSink& sink, const ChatResult&, const std::string&) { captured = sink; };
  // The second event carries _context, which must end up in the capture's gateway receipt. No
  // usage is reported, so the output is estimated: the 8 characters of text are expected to count
  // as 2 tokens.
  serve({{.body = "data: {\"model\": \"small\"}\ndata: {\"_context\": {\"n\": 1}}\n" + text("12345678")}});

  const ChatResult result = call_backend_stream({.messages = {share("one"), share("two")},
                                                 .task_kind = "main_loop",
                                                 .trajectory_id = "run",
                                                 .capture_context = true,
                                                 .prompt_budget = Json::object({{"a", 1}})});
  const Json body = server->requests().at(0).json();
  // The keys are joined into one string so that their order is compared too; a field that is added
  // or moved in the body must be changed here as well.
  EXPECT_EQ(join(body.keys(), " "),
            "message history currentPath systemPrompt lang maxTokens reasoningEffort source deviceName injectToolGuide "
            "injectModelPins promptBudget taskKind trajectoryId messages model routing provider tools tool_choice "
            "contextReceipt");
  EXPECT_EQ(body["messages"], Json::array({"one", "two"}));
  EXPECT_EQ(body["routing"].dump(), R"({"everyday": "small"})");
  EXPECT_EQ(result.context_capture->client_payload(), body);
  EXPECT_EQ(result.context_capture->gateway_receipt["n"], 1);
  EXPECT_EQ(captured.payload, body);
  // The capture keeps the selected name "auto", while the usage is booked under "small", the model
  // that the reply names.
  EXPECT_EQ(captured.model, "auto");
  const usage::Bucket recorded = usage::summarize().today.models.at("small");
  EXPECT_TRUE(recorded.estimated);
  EXPECT_EQ(recorded.out, 2);
}

TEST_F(Chat, AnOfferJudgedUnderAnotherLookAtTheCredentialsIsJudgedAgain) {
  const std::string secret = std::string("wJalrXUtnFEMI") + "K7NPNIKuPsCfvYX5905";
  const Json clean = Json::array({Json::object({{"function", Json::object({{"name", "t"}, {"description", "x"}})}})});
  const auto judged_clean = free_of_credentials_under(clean);
  ASSERT_TRUE(judged_clean);
  // From here on the secret counts as a credential, so judged_clean, made before this file was
  // written, no longer describes the present state.
  test::put_file(user_home() / ".aws/credentials", "[default]\naws_secret_access_key = " + secret + "\n");
  const Json holding =
      Json::array({Json::object({{"function", Json::object({{"name", "t"}, {"description", "use " + secret}})}})});
  EXPECT_FALSE(free_of_credentials_under(holding));
  // The judgement was made before the secret was known: the request looks again.
  seams().offer_tools = [&](bool, const auto&) {
    // Schemas that hold the secret are paired with the outdated judgement. Were it accepted as it
    // stands, the secret would reach the server unmasked.
    return ToolOffer{.schemas = share(holding), .free_of_credentials_under = judged_clean};
  };
  serve({{.body = text("ok")}, {.body = text("ok")}});
  call_backend_stream({.messages = {share("one")}});
  const std::string sent = server->requests().at(0).json()["tools"].dump();
  EXPECT_THAT(sent, AllOf(Not(HasSubstr(secret)), HasSubstr(std::string(safety::masked_credential))));
  // One judged under the present look goes as it stands.
  const auto now = free_of_credentials_under(clean);
  seams().offer_tools = [&](bool, const auto&) {
    return ToolOffer{.schemas = share(clean), .free_of_credentials_under = now};
  };
  call_backend_stream({.messages = {share("one")}});
  // Full equality shows that a valid judgement leaves the schemas untouched, with nothing masked
  // or rewritten.
  EXPECT_EQ(server->requests().at(1).json()["tools"], clean);
}

TEST_F(Chat, EachBodyHoldsItsOwnMessagesWhateverTheBodyBeforeItHeld) {
  // The second message mixes a byte that is never valid UTF-8, an accented letter and a control
  // character, so that replacement and escaping both affect the written text and its length in
  // characters.
  const SharedJson one = share("one"), two = share("tw\xFF\u00e9\x01"), other = share(Json::object({{"n", 2.5}}));
  const SharedJson tools = share(Json::array({Json::object({{"name", "f\"ü"}})}));
  // Two threads in turn, as a direct route's step writes them, and prompts that change and come back.
  const std::vector<std::vector<SharedJson>> threads = {
      {one, two}, {one, two, other}, {one, other},      {},     {one, two}, {share("one"), two}, {two}, {other, one},
      {one, two}, {other, one, two}, {one, two, other}, {other}};
  // Seven prompts run against twelve threads, so the two change out of step: thread 7 meets prompt
  // 0 again. Some prompts repeat in a row and some return after another, which would expose text
  // kept from an earlier body.
  const Strings prompts = {"a", "a", "b", "a", "\"q\"\n", "\"q\"\n", "a"};
  for (size_t at = 0; at < threads.size(); ++at) {
    const std::string& prompt = prompts[at % prompts.size()];
    // The null "messages" field only marks the place: the list from .messages must be written
    // there, after systemPrompt and before last.
    const ChatBody body{.fields = Json::object({{"systemPrompt", prompt}, {"messages", nullptr}, {"last", true}}),
                        .messages = threads[at]};
    Json::Array expected;
    for (const SharedJson& message : threads[at]) expected.push_back(*message);
    const Json whole = Json::object({{"systemPrompt", prompt}, {"messages", expected}, {"last", true}});
    // The expected text is built afresh from plain Json in each round, so it cannot share a
    // mistake carried over from the body before.
    EXPECT_EQ(body.serialize(), whole.compact()) << at;
    // Its length as the usage estimate counts it, without writing it.
    EXPECT_EQ(body.serialized_chars(), char_count(whole.compact())) << at;
    // Tools work the same way, with a null field marking their place. Here the counted length is
    // held against the body's own serialization.
    ChatBody offered = body;
    offered.fields.set("tools", nullptr);
    offered.tools = tools;
    EXPECT_EQ(offered.serialized_chars(), char_count(offered.serialize())) << at;
  }
  // Null fields count as 2 characters, the length of an empty object, and not as the 4 of the word
  // null.
  EXPECT_EQ((ChatBody{.fields = Json()}.serialized_chars()), 2);
}

TEST_F(Chat, AStepThatOnlyCallsAToolIsCounted) {
  offer_one_tool();
  const Json function = Json::object({{"name", "fs.read"}, {"arguments", R"({"path": "a"})"}});
  // The reply has neither text nor a usage record, so the output count above 0 has to come from
  // the tool call itself.
  serve({{.body =
              delta("tool_calls", Json::array({Json::object({{"index", 0}, {"id", "c"}, {"function", function}})}))}});
  EXPECT_EQ(call_backend_stream({.messages = {share("one")}, .task_kind = "main_loop"}).tool_calls.size(), 1);
  const usage::Bucket recorded = usage::summarize().session.totals;
  EXPECT_EQ(recorded.calls, 1);
  EXPECT_GT(recorded.in, 0);
  EXPECT_GT(recorded.out, 0);
}

TEST_F(Chat, OverridesShapeTheBody) {
  offer_one_tool();
  foundation::set_model_selection("mine", "acme");
  // Reads one key of the prepared body without sending anything; a key that is absent reads as
  // null, which the checks for Json() below rely on.
  const auto value = [](const ChatRequest& request, std::string_view key) {
    return prepare_chat(request).body.to_json()[key];
  };
  // The override "auto" is sent as an empty model name, not as the word.
  EXPECT_EQ(value({.model_override = "auto"}, "model"), "");
  // The saved provider "acme" belongs to the saved model "mine", so it must not go along with
  // another model.
  EXPECT_EQ(value({.model_override = "other"}, "provider"), Json());
  // A known effort is recognised in any case and passed on as written, while the unknown "turbo"
  // falls back to "low".
  EXPECT_EQ(value({.effort_override = "HIGH"}, "reasoningEffort"), "HIGH");
  EXPECT_EQ(value({.effort_override = "turbo"}, "reasoningEffort"), "low");
  EXPECT_EQ(value({.system_prompt = "<qorvane-managed-prompt:v3>"}, "injectToolGuide"), false);
  // The offer hook is still in place, so it is the request's own switch that keeps the tools out.
  EXPECT_EQ(value({.tools_enabled = false}, "tools"), Json());
}

TEST_F(Chat, WordsEachRefusalAndRetriesOnlyTransientOnes) {
  // Each case holds the reply, the number of requests expected and the final wording; 4 counts the
  // first attempt and three retries. The code in the body can outweigh the status: a 503 with
  // quota_exceeded is final after one request, a 503 with billing_busy is retried. Where the body
  // is empty or HTML, the wording falls back on the status.
  const std::tuple<Reply, size_t, std::string> cases[] = {
      {refusal(302, ""), 1, "Backend redirect refused: cross-origin credential forwarding is disabled."},
      {refusal(503, R"({"code": "quota_exceeded", "detail": "0 left", "remedy": "Wait."})"), 1,
       fmt::format("Membership allowance used up: 0 left — Wait. Check it at {}/dashboard.", QORVANE_BASE)},
      {refusal(503, R"({"code": "billing_busy"})"), 4, "Billing busy"},
      {refusal(502, "<html>"), 4, "Server Error: HTTP 502"},
      {refusal(401, "<html>"), 1, "Request refused: the gateway refused the key (HTTP 401)"},
      {refusal(404, ""), 1, "Request refused: HTTP 404"},
      {refusal(500, R"({"error": "down"})"), 4, "Server Error: down"},
      {refusal(403, R"({"error": "No", "detail": "plan", "remedy": "Pay"})"), 1, "Request refused: No: plan — Pay"},
  };
  for (const auto& [reply, attempts, message] : cases) {
    // A single scripted reply serves all the attempts of a case, so the request count alone shows
    // whether it was retried.
    serve({reply});
    const ChatResult result = call_backend_stream({.message = "hi"});
    EXPECT_EQ(result.reply, message);
    EXPECT_TRUE(result.done && result.error);
    EXPECT_EQ(server->requests().size(), attempts) << message;
  }
}

TEST_F(Chat, BacksOffAndTellsOnlyTheForegroundTurn) {
  // The call is interrupted at the notice of its last scripted reply, so no real wait is sat out.
  const auto notices = [&](const std::vector<Reply>& script) {
    serve(script);
    const Event interrupt;
    seams().on_foreground_thread = [&] {
      // The number of requests tells which reply is being handled. Returning true makes this a
      // foreground turn, without which no notice would be printed.
      if (server->requests().size() == script.size()) interrupt.set();
      return true;
    };
    return split_lines(
        tui::console().capture([&] { call_backend_stream({.interrupt_event = interrupt, .task_kind = "main_loop"}); }));
  };
  // The first wait is 0 because the refusal says so. The third reply has no Retry-After, so the
  // built-in back-off applies and has reached 8 seconds by then.
  EXPECT_THAT(notices({refusal(500, ""), refusal(500, ""), {.status = 503}}),
              ElementsAre("⚠ Backend returned 500 — retrying in 0s (attempt 2/4). Esc to stop.", testing::_,
                          "⚠ Backend returned 503 — retrying in 8s (attempt 4/4). Esc to stop."));
  // The server asks for 120 seconds, but the wait is capped at 30.
  EXPECT_THAT(notices({{429, "", {"Retry-After: 120"}}}),
              ElementsAre("⚠ Backend is rate-limiting (429) — retrying in 30s (attempt 2/4). Esc to stop."));

  // The reply "ok" proves that the retry took place, and the empty capture that a compaction call
  // says nothing about it.
  serve({refusal(500, ""), {.body = text("ok")}});
  EXPECT_EQ(tui::console().capture([] { EXPECT_EQ(call_backend_stream({.task_kind = "compaction"}).reply, "ok"); }),
            "");
}

TEST_F(Chat, AnInterruptEndsEveryWait) {
  // The first reply never answers and the second asks for 30 seconds of patience, so the interrupt
  // has to end both a wait for data and a back-off.
  for (const Reply& reply : {Reply{.end = Reply::End::mute}, Reply{503, "", {"Retry-After: 30"}}}) {
    const Event interrupt;
    // The handler captures interrupt by value and still ends the call, which relies on copies of
    // an Event sharing one state.
    serve_with([=](const auto&) {
      interrupt.set();
      return reply;
    });
    EXPECT_EQ(call_backend_stream({.interrupt_event = interrupt}).reply, "(interrupted)");
  }
  const Event interrupt;
  // The interrupt is set while the first chunk is delivered, so the reply must stop at "so far"
  // although the second chunk has been sent too.
  serve({{.body = text("so far") + text(", and more"), .end = Reply::End::stall}});
  const ChatResult result = call_backend_stream(
      {.on_chunk = [&](ChunkField, std::string_view) { interrupt.set(); }, .interrupt_event = interrupt});
  EXPECT_EQ(result.reply, "so far");
  // Text that arrived before the interrupt makes this a finished, interrupted result and not an
  // error.
  EXPECT_TRUE(result.interrupted && result.done && !result.error);
}

TEST_F(Chat, SalvagesADroppedOrSilentStreamWithoutSendingAgain) {
  // There is one reply for each of the two calls. Had the first call sent again after the drop, it
  // would have used up the stalled reply and ended with another truncation kind.
  serve({{.body = text("half"), .end = Reply::End::drop}, {.body = text("half"), .end = Reply::End::stall}});
  const ChatResult dropped = call_backend_stream({});
  EXPECT_EQ(dropped.reply, "half");
  EXPECT_EQ(dropped.truncation_kind, Truncation::stream_dropped);
  // The backend was reached: the detail says the reply broke, not that the network is down.
  EXPECT_EQ(dropped.truncation_detail, "the reply broke off: the connection was closed before the answer ended");
  // The short override keeps the test quick: the stream stalls after "half", and 500 ms of silence
  // must be reported as a timeout.
  const ChatResult silent = call_backend_stream({.request_timeout_override = 500ms});
  EXPECT_EQ(silent.truncation_kind, Truncation::stream_timeout);
  // Neither of the two broken replies may be booked as a call.
  EXPECT_EQ(usage::summarize().session.totals.calls, 0);
}

TEST_F(Chat, SendsNothingWithASecretOrAnUnusableRoute) {
  // The server is there only to show that nobody connects to it.
  serve({{}});
  // The made-up key is "sk-" and 48 characters, 6 times 8. In a call without a task kind it stops
  // the request, whereas the side calls of the next test have it masked.
  EXPECT_EQ(call_backend_stream({.message = "use sk-" + repeat("a1B2c3D4", 6)}).error_code, "sensitive_input");
  routes::select("gone");
  EXPECT_EQ(call_backend_stream({.message = "hi"}).reply,
            "Request refused: model route 'gone' is not configured (/model route list). "
            "Use /model route qorvane to go through the backend.");
  // Connections are counted, not requests, so even one that is opened and left unused would fail
  // the test.
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(Chat, ASideCallGoesOutWithoutItsCredentials) {
  serve({{.body = text("ok")}, {.body = text("ok")}});
  const std::string key = "sk-" + repeat("a1B2c3D4", 6);
  // The key stands in both the message and the history, so masking just one of them would still
  // leave it in the body.
  const ChatResult sent = call_backend_stream({.message = "use " + key + " for alice@example.com",
                                               .history = Json::array({Json::object({{"content", key}})}),
                                               .task_kind = "compaction"});
  EXPECT_FALSE(sent.error) << sent.reply;
  // This setting widens the masking: the mail address stays in the first body and must be gone
  // from the second, while the key is masked in both.
  foundation::set_runtime_config("redact_enforce", true);
  call_backend_stream({.messages = {share(Json::object({{"role", "user"}, {"content", key + " alice@example.com"}}))},
                       .task_kind = "mem_extract"});
  const std::string first = server->requests().at(0).body;
  const std::string second = server->requests().at(1).body;
  EXPECT_THAT(first, AllOf(Not(HasSubstr(key)), HasSubstr("<KEY>"), HasSubstr("alice@example.com")));
  EXPECT_THAT(second, AllOf(Not(HasSubstr(key)), Not(HasSubstr("alice@"))));
}

TEST_F(Chat, ADirectRouteGetsAProviderRequestAndLearnsWhatItRefuses) {
  const std::string answer = text("ok") + "data: {\"usage\": {\"prompt_tokens\": 9}}\n";
  const std::string spent = R"({"error": {"message": "Quota spent.", "type": "insufficient_quota", )"
                            R"("code": "insufficient_quota"}})";
  // Four calls use up these five replies. The first call takes the 422 and, after dropping the
  // field it names, the answer; the second takes the 401, the third the 429 and the last the final
  // answer. A 429 for a spent quota must not be retried, or the order would shift.
  serve({refusal(422, "unknown field `Reasoning_effort`"),
         {.body = answer},
         refusal(401, R"({"error": {"message": "who?"}})"),
         refusal(429, spent),
         {.body = answer}});
  routes::save_route({.name = "own",
                      .preset = "openai",
                      .base_url = server->url() + "/v1/",
                      .model = "m",
                      .key = "k",
                      .windows = {{"m", 8000}}});
  routes::select("own");
  const ChatRequest request{.system_prompt = "be kind",
                            .messages = {share(Json::object({{"role", "user"}, {"content", "hi"}, {"_mine", 1}}))},
                            .effort_override = "max",
                            .max_tokens_override = 50};
  const ChatResult result = call_backend_stream(request);
  EXPECT_EQ(result.billing["promptTokens"], 9);
  // The window comes from the route's own entry for model "m".
  EXPECT_EQ(result.budget["contextWindow"], 8000);
  EXPECT_EQ(call_backend_stream(request).reply, "Request refused: own: who?");
  EXPECT_EQ(call_backend_stream(request).reply, "Request refused: own: Quota spent.");
  ChatRequest changed = request;
  // Only the system prompt differs from the earlier request, so a body reused from the call before
  // would show up in the last check.
  changed.system_prompt = "be brief";
  call_backend_stream(changed);
  EXPECT_EQ(server->requests().size(), 5);

  const auto seen = server->requests();
  // The exact text pins several conversions: the private "_mine" is left out, the effort "max"
  // becomes "high", and the limit of 50 goes out as max_completion_tokens.
  EXPECT_EQ(
      seen.at(0).body,
      R"({"model":"m","messages":[{"role":"system","content":"be kind"},{"role":"user","content":"hi"}],"stream":true,)"
      R"("max_completion_tokens":50,"reasoning_effort":"high","stream_options":{"include_usage":true}})");
  // The refusal spelled the field "Reasoning_effort", so the name must be matched without regard
  // to case.
  EXPECT_FALSE(seen.at(1).json().has("reasoning_effort"));
  // The second call starts without the refused field, which shows that the lesson outlasts the
  // call that learned it.
  EXPECT_EQ(seen.at(2).body, seen.at(1).body);
  EXPECT_EQ(seen.at(4).json()["messages"][0], Json::object({{"role", "system"}, {"content", "be brief"}}));
}

}  // namespace
}  // namespace qorvane::gateway
