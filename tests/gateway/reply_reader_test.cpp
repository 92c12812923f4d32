/*
 * Feeds streams of events to the reply reader and checks the chat result it puts together: text,
 * reasoning, tool calls, billing, errors and the way a reply was cut. The reader takes bytes
 * through feed in pieces of whatever size and gives its result through finish, or through salvage
 * when the connection broke. Small builders make the events, and most tests are tables of a stream
 * and the outcome expected for it.
 */
#include "gateway/reply_reader.hpp"

#include "fixture.hpp"

namespace qorvane::gateway {
namespace {

using testing::ElementsAre;

std::string fragment(int index, std::string_view name, std::string_view arguments, std::string_view id = "") {
  const Json function = Json::object({{"name", name}, {"arguments", arguments}});
  return delta("tool_calls", Json::array({Json::object({{"index", index}, {"id", id}, {"function", function}})}));
}

std::string finish(std::string_view reason) { return choice(Json::object({{"finish_reason", reason}})); }

// With 1000 tokens granted, the token count reads directly as tenths of a percent of the budget.
// Extra budget fields follow the number directly, so they must begin with a comma.
std::string spent(int tokens, std::string_view more_budget = "") {
  return fmt::format(
      "data: {{\"_budget\": {{\"granted\": 1000{}}}}}\ndata: {{\"_billing\": {{\"completionTokens\": {}}}}}\n",
      more_budget, tokens);
}

ChatResult read(std::string_view stream, ReplyOptions options = {}) {
  ReplyReader reader(std::move(options));
  // Feeding single bytes puts a break at every possible place, inside lines, escapes and
  // multi-byte characters alike.
  for (const char& byte : stream) reader.feed({&byte, 1});
  return reader.finish();
}

TEST(ReplyReader, ReassemblesAndRepairsCallsThatComeOutOfOrder) {
  Strings labels;
  // Pieces are joined by index and the calls sorted by it. Call 1 has a raw line break inside its
  // string and a comma before its closing brace; the repair drops that comma but must leave "[1,
  // ]" and "{a,}" alone, as they are string content. Call 0 joins to an array, which is wrapped
  // under "value". Call 2 has no name and takes it from its id, and call 3, with neither, is
  // dropped. Text after the end mark is ignored.
  const ChatResult result =
      read(fragment(1, "write", "{\"text\": \"é\n[1, ], {a,}") + fragment(0, "fs_list", "[1,") +
               fragment(1, "write", "\\\"\",\n}") + fragment(0, "", "2]") + fragment(2, "", "", "functions.fs.read:3") +
               fragment(3, "", "{}") + "data: [DONE]\n" + text("too late"),
           {.on_chunk = [&](ChunkField, std::string_view label) { labels.emplace_back(label); },
            .name_map = {{"fs_list", "fs.ls"}}});
  EXPECT_THAT(result.tool_calls,
              ElementsAre(ToolCall{"fs.ls", Json::parse(R"({"value": [1, 2]})")},
                          ToolCall{"write", Json::object({{"text", "é\n[1, ], {a,}\""}})}, ToolCall{"fs.read"}));
  // A label names the call with the lowest index so far and counts the others. Index 1 comes first
  // and shows as "write", then index 0 takes its place. Pieces that only add arguments give no new
  // label.
  EXPECT_THAT(labels, ElementsAre("write", "fs.ls (+1 more)", "fs.ls (+2 more)", "fs.ls (+3 more)"));
  // No event gave a finish reason, so this one follows from the calls.
  EXPECT_EQ(result.finish_reason, "tool_calls");
  EXPECT_EQ(result.reply, "");
  EXPECT_FALSE(result.truncated());
}

TEST(ReplyReader, KeepsWhatAProviderAddsToACallBesideItsPlainPieces) {
  // The extra content comes in the middle piece, so it must neither be lost nor disturb the
  // arguments, which join to {"a": 1}.
  const Json signed_piece = Json::parse(
      R"([{"index": 0, "function": {"arguments": ": 1"}, "extra_content": {"provider": {"signature": "s"}}}])");
  const ChatResult result = read(fragment(0, "ls", "{\"a\"") + delta("tool_calls", signed_piece) +
                                 fragment(0, "", "}") + fragment(1, "cat", "{}"));
  EXPECT_THAT(result.tool_calls,
              ElementsAre(ToolCall{"ls", Json::object({{"a", 1}}), Json::parse(R"({"provider": {"signature": "s"}})")},
                          ToolCall{"cat"}));
}

TEST(ReplyReader, JoinsACharacterWhoseHalvesCameInTwoEvents) {
  // The JSON is written by hand because half of a surrogate pair has to reach the reader as a bare
  // escape.
  const auto raw = [](std::string_view key, std::string_view json_text) {
    return fmt::format("data: {{\"choices\": [{{\"delta\": {{\"{}\": \"{}\"}}}}]}}\n\n", key, json_text);
  };
  // A first half waits for its partner, even across a reasoning event. If other text follows
  // instead, it becomes the replacement character U+FFFD. After a doubled backslash the same
  // letters are plain text and must not be joined.
  const std::pair<std::string, std::string_view> cases[] = {
      {raw("content", R"(A\ud83d)") + raw("content", R"(\udc69B)"), "A👩B"},
      {raw("content", R"(A\uD83D)") + raw("content", "B"), "A\uFFFDB"},
      {raw("content", R"(A\\ud83d)") + raw("content", R"(\\udc69)"), R"(A\ud83d\udc69)"},
      {raw("content", R"(\ud83d\udc69\ud83d)") + raw("reasoning_content", "x") + raw("content", R"(\udc69)"), "👩👩"},
  };
  for (const auto& [stream, reply] : cases) EXPECT_EQ(read(stream).reply, reply) << stream;
  EXPECT_EQ(read(cases[3].first).reasoning, "x");
}

TEST(ReplyReader, ClassifiesHowAReplyWasCut) {
  // The arguments stop inside a string, so they cannot be read as JSON.
  const std::string damaged = fragment(0, "a", "{\"x\": \"cu");
  const std::string thought = delta("reasoning_content", "hm");
  // Plain text counts as cut from 950 of the 1000 granted tokens, but not at 949, nor when the
  // model gave "stop" as its reason, nor when reasoning is outside the budget. For damaged
  // arguments the question is whether the model wrote them badly or ran out of room: "length"
  // always means room, and without a reason 100 tokens point to bad writing and 500 to lack of
  // room.
  const std::pair<std::string, std::string_view> cases[] = {
      {text("a") + spent(949), ""},
      {text("a") + spent(950), "output"},
      {text("a") + spent(1000) + finish("stop"), ""},
      {text("a") + spent(960, ", \"reasoningInBudget\": false"), ""},
      {thought + finish("length"), "reasoning"},
      {damaged + spent(100) + finish("tool_calls"), "tool_args_malformed"},
      {damaged + spent(100), "tool_args_malformed"},
      // The model ended the reply itself, so the arguments came whole, with the ceiling unknown too.
      {damaged + spent(500) + finish("tool_calls"), "tool_args_malformed"},
      {damaged + finish("tool_calls"), "tool_args_malformed"},
      {damaged + finish("stop"), "tool_args_malformed"},
      {damaged + finish("end_turn"), "tool_args_malformed"},
      // Without a reason for the end, past half of a known ceiling or with none known, it may have run out of room.
      {damaged + spent(500), "tool_args"},
      {damaged, "tool_args"},
      {damaged + finish("length"), "tool_args"},
      {damaged + spent(100) + finish("length"), "tool_args"},
      {damaged + spent(960), "tool_args"},
      {text("a") + "data: {\"error\": \"gone\"}\n", "stream_dropped"},
  };
  for (const auto& [stream, kind] : cases) EXPECT_EQ(to_string(read(stream).truncation_kind), kind) << stream;
}

TEST(ReplyReader, ABrokenStreamKeepsFewerCallsThanOneThatRanOutOfRoom) {
  const std::string stream =
      text(" so ") + fragment(0, "read", "{}") + fragment(1, "ls", "{}") + fragment(2, "read", "{");
  // Running out of room harms only the last call, so the two finished ones are kept and the third
  // is listed as dropped.
  const ChatResult cut = read(stream + finish("length"));
  EXPECT_THAT(cut.tool_calls, ElementsAre(ToolCall{"read"}, ToolCall{"ls"}));
  EXPECT_THAT(cut.dropped_calls, ElementsAre("read"));
  EXPECT_THAT(cut.diag_events, ElementsAre("truncated_native_tool_calls_partially_kept"));

  ReplyReader reader({});
  // Nothing has arrived yet, so the break is an error. The reader can still be fed afterwards.
  EXPECT_TRUE(reader.salvage(Truncation::stream_dropped, "lost").error);
  reader.feed(stream);
  const ChatResult broken = reader.salvage(Truncation::stream_dropped, "lost");
  // After a broken stream the finished "read", which shares its name with the unfinished call, is
  // not kept either.
  EXPECT_THAT(broken.tool_calls, ElementsAre(ToolCall{"ls"}));
  // No finish event came, so salvage supplies "length". The text keeps its outer spaces here,
  // whereas finish trims them.
  EXPECT_EQ(broken.reply + broken.finish_reason, " so length");
  EXPECT_FALSE(broken.done || broken.error);
}

TEST(ReplyReader, TakesCallsWrittenIntoTheTextUnlessItWasCut) {
  // The tag is found in capitals or small letters, and the bare argument 3 is wrapped under
  // "value". Once the call is taken, the words before it leave the reply as well.
  const std::string stream = text("Sure <TOOL_CALLS>\n{\"name\": \"ls\", \"arguments\": 3}</tool_calls>");
  EXPECT_THAT(read(stream).tool_calls, ElementsAre(ToolCall{"ls", Json::object({{"value", 3}})}));
  EXPECT_EQ(read(stream).reply, "");
  // In a cut reply a call written as text may be incomplete, so none is taken.
  EXPECT_THAT(read(stream + finish("length")).tool_calls, ElementsAre());
  // Content that does not parse as a call stays in the reply unchanged.
  EXPECT_EQ(read(text("<tool_calls>oops</tool_calls>")).reply, "<tool_calls>oops</tool_calls>");
}

TEST(ReplyReader, AppliesTheGatewaysOwnEvents) {
  const auto details = [](const char* items) { return delta("reasoning_details", Json::parse(items)); };
  // Lines that are not JSON objects are skipped, an unknown key is noted as a diagnostic, and the
  // later billing event replaces the earlier one. Reasoning details with the same index are
  // merged: the text is appended, "a" and "b" giving "ab", while the id takes its latest value. An
  // item without an index stays on its own. An exception from the chunk callback must not end the
  // reading.
  const ChatResult result =
      read("data: oops\ndata: 5\ndata: {\"model\": \"m\", \"odd\": 1}\n" + spent(1) + spent(2) +
               details(R"([{"index": 0, "text": "a", "id": "x"}, {"text": "loose"}])") +
               details(R"([{"index": 0, "text": "b", "id": "y"}])") + text(" hi "),
           {.on_chunk = [](ChunkField, std::string_view) { throw Error("ignored"); }, .billing_domain = "local"});
  EXPECT_EQ(result.reply, "hi");
  EXPECT_EQ(result.served_model, "m");
  EXPECT_THAT(result.diag_events, ElementsAre("odd"));
  EXPECT_EQ(result.billing.dump(), R"({"completionTokens": 2, "billingDomain": "local", "official": false})");
  EXPECT_EQ(result.reasoning_details.dump(), R"([{"index": 0, "text": "ab", "id": "y"}, {"text": "loose"}])");
}

TEST(ReplyReader, ReportsErrors) {
  // The event has no line break at its end, so finish must still read the last, open line. The
  // numeric code is turned into text.
  const std::string error = R"(data: {"error": "Busy", "details": "later", "code": 7, "retryable": true,)"
                            R"( "charged": true, "credits": 2})";
  const ChatResult result = read(error);
  EXPECT_EQ(result.reply, "Server Error: Busy — later");
  EXPECT_EQ(result.error_code, "7");
  EXPECT_TRUE(result.error && result.error_retryable);
  EXPECT_EQ(result.error_charged_credits, 2);
  // Once text has arrived, the same error counts as a cut, and its details become the explanation.
  EXPECT_EQ(read(text("a") + error).truncation_detail, "later");
  // The end mark does not hide that the body was a web page.
  EXPECT_EQ(read("<html>\ndata: [DONE]\n").reply,
            "No response from AI: the provider answered with an HTML page, not a model reply (no title)");

  // The shapes that chat-completions servers give an error in the middle of a stream.
  const std::pair<std::string_view, std::string_view> shapes[] = {
      {R"({"error": {"message": "Overloaded", "type": "server_error", "code": "busy"}})", "busy"},
      {R"({"object": "error", "message": "Overloaded", "type": "BadRequestError", "code": 400})", "400"},
  };
  for (const auto& [shape, code] : shapes) {
    const ChatResult failed = read(fmt::format("data: {}\n", shape));
    EXPECT_EQ(failed.reply + " " + failed.error_code, fmt::format("Server Error: Overloaded {}", code)) << shape;
    // These shapes carry no separate details, so the message itself explains the cut.
    EXPECT_EQ(read(text("a") + fmt::format("data: {}\n", shape)).truncation_detail, "Overloaded") << shape;
  }
}

TEST(ReplyReader, SaysWhatCameInsteadOfAReply) {
  // Byte positions count from zero within the JSON, without the "data: " prefix. In the first
  // broken body, byte 25 is the closing brace where a value should be; in the event, byte 13 is
  // the end of the data after the open bracket. Runs of white space in a page title shrink to one
  // space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "the provider's reply was empty"},
      {"<!DOCTYPE html><title>\n Wi-Fi   sign in </title><p>Accept the terms",
       "the provider answered with an HTML page, not a model reply (Wi-Fi sign in)"},
      {R"({"choices": [{"message": })", "the reply was not valid JSON at byte 25"},
      {"data: {\"choices\": [\n\n", "an event of the stream was not valid JSON at byte 13"},
      {R"({"status": "ok"})", R"(the provider answered with JSON that holds no model reply: {"status": "ok"})"},
      {"data: [DONE]\n\n", "the stream ended without an event"},
  };
  for (const auto& [body, cause] : cases) {
    const ChatResult failed = read(body);
    EXPECT_TRUE(failed.error) << body;
    EXPECT_EQ(failed.reply, "No response from AI: " + std::string(cause)) << body;
  }
  ReplyReader waiting({});
  waiting.feed(": keep-alive\n\n");
  // The clock moves between two comments, so the time spent waiting is exactly 42 s.
  advance_clock(42s);
  waiting.feed(": keep-alive\n\ndata: [DONE]\n\n");
  EXPECT_EQ(waiting.finish().reply, "No response from AI: only keep-alive comments for 42 s");
}

TEST(ReplyReader, StopsReadingAtTheBoundOfAReplyAndCallsABreakAfterDataACut) {
  ReplyReader reader({});
  // Each piece holds 1 MiB of text, so 16 fit exactly and the seventeenth is refused. The JSON
  // around the text does not count, or the sixteenth would already be too much. The limit of 40
  // only keeps the loop finite should the bound fail.
  const std::string piece = text(std::string(1 << 20, 'x'));
  int fed = 0;
  while (reader.feed(piece) && fed < 40) ++fed;
  EXPECT_EQ(fed, 16);
  const ChatResult stopped = reader.finish();
  EXPECT_TRUE(stopped.error);
  EXPECT_EQ(stopped.reply, "The provider's reply exceeded 16 MiB; stopped reading.");
  ReplyReader arguing({});  // the arguments of calls count as well
  // At 4 MiB a part, four reach the bound and the fifth is refused.
  const std::string part = fragment(0, "write", std::string(4 << 20, 'a'));
  int parts = 0;
  while (arguing.feed(part) && parts < 10) ++parts;
  EXPECT_EQ(parts, 4);
  EXPECT_TRUE(arguing.finish().error);

  ReplyReader cut({});
  // Even a delta that holds only a role shows that the provider had begun to answer, so the break
  // is a cut and not an error.
  cut.feed(R"(data: {"choices": [{"delta": {"role": "assistant"}}]})"
           "\n\n");
  const ChatResult broke = cut.salvage(Truncation::stream_dropped, "the reply broke off: reset");
  EXPECT_FALSE(broke.error);
  EXPECT_EQ(broke.truncation_kind, Truncation::stream_dropped);
  EXPECT_TRUE(ReplyReader({}).salvage(Truncation::stream_dropped, "unreachable").error);
}

TEST(ReplyReader, ReadsAWholeAnswerFromAServerThatDoesNotStream) {
  // Without a "data: " prefix, the whole body is read as one JSON document across its line breaks.
  // The message takes the place of the deltas, and the usage figures appear under billing.
  const ChatResult answer = read(R"({"id": "x", "object": "chat.completion", "model": "m", "choices": [{"index": 0,
    "message": {"role": "assistant", "content": "Hi", "reasoning_content": "hm", "tool_calls": [
      {"id": "c", "type": "function", "function": {"name": "ls", "arguments": "{\"p\": 1}"}}]},
    "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 5, "completion_tokens": 2}})",
                                 {.direct_window = 0});
  EXPECT_EQ(answer.reply + answer.reasoning + answer.served_model, "Hihmm");
  EXPECT_THAT(answer.tool_calls, ElementsAre(ToolCall{"ls", Json::object({{"p", 1}})}));
  EXPECT_EQ(answer.billing["promptTokens"], 5);
  // An error object spread over several lines is read the same way.
  EXPECT_EQ(read("{\n  \"error\": {\"message\": \"No such model\"}\n}\n").reply, "Server Error: No such model");
}

TEST(ReplyReader, ReadsTheReasoningAndCallsOfServersThatNameOrNumberThemOtherwise) {
  // Without an index, a new id starts a call and an empty id continues the last one, so the first
  // two pieces join to {"p": 1}.
  const auto unnumbered = [](std::string_view id, std::string_view name, std::string_view arguments) {
    const Json function = Json::object({{"name", name}, {"arguments", arguments}});
    return delta("tool_calls", Json::array({Json::object({{"id", id}, {"function", function}})}));
  };
  const ChatResult result =
      read(delta("reasoning", "Let me ") + delta("reasoning", "look.") + unnumbered("a", "ls", "{\"p\": ") +
           unnumbered("", "", "1}") + unnumbered("b", "read", "{}") + finish("tool_calls"));
  EXPECT_EQ(result.reasoning, "Let me look.");
  EXPECT_THAT(result.tool_calls, ElementsAre(ToolCall{"ls", Json::object({{"p", 1}})}, ToolCall{"read"}));
}

}  // namespace
}  // namespace qorvane::gateway
