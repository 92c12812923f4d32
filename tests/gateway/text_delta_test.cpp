/*
 * Holds the chunk scanner to the answers of a full JSON parse. Each accepted chunk goes through
 * both scan_text_delta and the slow reference reader here, and the two results are compared field
 * by field. Chunks the scanner must not handle itself are expected to come back without a value,
 * which leaves them to the full parse. A separate test reuses one DeltaScanner and one TextDelta
 * over several chunks, since leftovers from an earlier chunk would show up only there.
 */
#include "gateway/text_delta.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace qorvane::gateway {
namespace {

/// What the whole document says of the same fields.
TextDelta parsed(std::string_view chunk) {
  const Json event = Json::parse(chunk);
  // Only the first choice is read, so the tool_calls in the second choice of one sample must not
  // appear in the result. An empty choices array comes through here too, and the lookups below
  // then have to read as empty.
  const Json& choice = event["choices"][0];
  const Json& delta = choice["delta"];
  std::vector<CallFragment> calls;
  for (const Json& call : delta["tool_calls"].items()) {
    // A missing index stays nullopt and is not turned into 0, so the sample with an empty call
    // object differs from one that names index 0. A negative index such as -2 is kept as it is.
    calls.push_back({.index = call.has("index") ? std::optional(call["index"].as_int()) : std::nullopt,
                     .id = call["id"].text(),
                     .name = call["function"]["name"].text(),
                     .arguments = call["function"]["arguments"].text()});
  }
  Strings other_fields;
  for (const auto& [key, value] : event.members()) {
    // Top-level names outside this list are reported by name alone, without their values. In the
    // sample with usage and x_seed both names are reported even though usage is null.
    if (!is_one_of(key, {"choices", "id", "object", "created", "model", "system_fingerprint"})) {
      other_fields.push_back(key);
    }
  }
  return {.model = event["model"].str(),
          .finish_reason = choice["finish_reason"].truthy() ? choice["finish_reason"].text() : "",
          .content = delta["content"].str(),
          .reasoning_content = delta["reasoning_content"].str(),
          .reasoning = delta["reasoning"].str(),
          .calls = std::move(calls),
          .other_fields = std::move(other_fields)};
}

TEST(TextDelta, ReadsTheUsualChunkAsTheWholeDocumentWould) {
  // The samples mix plain chunks with edge cases on which a scanner and a parser could easily
  // differ: escapes and surrogate pairs, repeated keys, nulls in place of strings or lists, and
  // nested values that have to be skipped.
  for (const std::string_view chunk : {
           R"({"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"content": "word "}}]})",
           R"({"choices": [{"delta": {"role": "assistant", "content": "a\"b\\c\n\u00e9\ud83d\ude00"}}], "created": 5})",
           R"({"choices": [{"delta": {"reasoning_content": "hmm", "tool_calls": null}, "logprobs": {"x": [1, {}]}}]})",
           R"({"choices": [{"delta": {"reasoning": "r"}, "finish_reason": null}], "system_fingerprint": "fp"})",
           R"({"choices": [{"delta": {}, "finish_reason": "stop"}], "object": "chat.completion.chunk"})",
           R"({"model": "a", "model": "b", "choices": [{"delta": {"content": "x", "content": "y"}}]})",
           R"({"model": 7, "choices": [{"delta": {"content": null}}, {"delta": {"tool_calls": [1]}}]})",
           R"({"choices": [], "id": {"nested": [[[]]]}})",
           R"({"choices": [{"delta": null}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "c1", "type": "function",)"
           R"( "function": {"name": " ls ", "arguments": ""}}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": -2, "function": {"arguments": "{\"a\\\"\": \"\n\"}"}},)"
           R"( {"id": "x", "function": null}, {}]}}]})",
           R"({"choices": [{"delta": {"content": "", "tool_calls": []}}]})",
           R"({"usage": null, "choices": [{"delta": {"content": "u"}, "logprobs": null}], "x_seed": {"a": [1]},)"
           R"( "usage": null})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": 2, "function": {"name": "a", "name": "b", "id": 1,)"
           R"( "arguments": "x", "arguments": null}}]}}]})",
       }) {
    SCOPED_TRACE(chunk);
    const auto delta = scan_text_delta(chunk);
    // A refused chunk has no value to dereference below, so the test has to stop here.
    ASSERT_TRUE(delta);
    const TextDelta whole = parsed(chunk);
    EXPECT_EQ(delta->model, whole.model);
    EXPECT_EQ(delta->finish_reason, whole.finish_reason);
    EXPECT_EQ(delta->content, whole.content);
    EXPECT_EQ(delta->reasoning_content, whole.reasoning_content);
    EXPECT_EQ(delta->reasoning, whole.reasoning);
    EXPECT_EQ(delta->calls, whole.calls);
    EXPECT_EQ(delta->other_fields, whole.other_fields);
  }
}

TEST(TextDelta, KeepsItsBuffersFromChunkToChunk) {
  DeltaScanner scanner;
  TextDelta delta;
  ASSERT_TRUE(
      scanner.scan(R"({"model": "m", "choices": [{"delta": {"content": "a\nb", "tool_calls": [{}]}}]})", delta));
  // This chunk has no model, content or tool calls, while the one before it set all three. The
  // same delta is passed again, so scan has to clear the old values as well as write the new ones.
  ASSERT_TRUE(scanner.scan(R"({"choices": [{"delta": {"reasoning": "r"}}]})", delta));
  EXPECT_EQ(delta.model, "");
  EXPECT_EQ(delta.content, "");
  EXPECT_EQ(delta.reasoning, "r");
  EXPECT_TRUE(delta.calls.empty());
  // A content that is a number makes the scan fail. The next scan with the same scanner and delta
  // must still succeed, so a failure may not leave state behind that spoils the following chunk.
  EXPECT_FALSE(scanner.scan(R"({"choices": [{"delta": {"content": 1}}]})", delta));
  ASSERT_TRUE(scanner.scan(R"({"choices": [{"delta": {"content": "c"}}]})", delta));
  EXPECT_EQ(delta.content, "c");
}

TEST(TextDelta, LeavesEveryOtherChunkToTheWholeParse) {
  // The list type is spelled out because the elements are a mix of plain literals and a
  // string_view, from which no common element type can be deduced.
  for (const std::string_view chunk : std::initializer_list<std::string_view>{
           R"({"choices": [{"delta": {"tool_calls": [{"index": 0, "extra_content": {"provider": {}}}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": {"a": 1}}}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": 1.0}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": "0"}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"index": 99999999999999999999}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"id": 7}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [1]}}]})",
           R"({"choices": [{"delta": {"tool_calls": {"index": 0}}}]})",
           R"({"choices": [{"delta": {"tool_calls": null, "tool_calls": [{"index": 0}]}}]})",
           R"({"choices": [{"delta": {"tool_calls": [{"function": null, "function": {"name": "ls"}}]}}]})",
           R"({"choices": [{"delta": {"reasoning_details": [{"type": "text", "text": "t"}]}}]})",
           R"({"choices": [{"delta": {"content": 5}}]})",
           R"({"choices": [{"delta": {"content": ["a"]}}]})",
           R"({"choices": [{"delta": {"content": "a"}, "finish_reason": 1}]})",
           R"({"choices": {"0": {}}})",
           R"({"choices": [], "choices": []})",
           R"({"object": "error", "message": "over quota"})",
           R"({"error": {"message": "bad"}})",
           R"({"choices": [], "usage": {"completion_tokens": 3}})",
           R"({"choices": [], "created": 1.5e999})",
           R"({"_budget": {"granted": 10}})",
           R"({"choices": [], "_context": null})",
           R"({"choices": [], "error": null})",
           R"({"choices": [], "usage": []})",
           R"({"choices": [{"delta": {"content": "cut)",
           "[1, 2]",
           "\"text\"",
           "{\"choices\": [{\"delta\": {\"content\": \"\xff\"}}]}",
           std::string_view("{\"choices\": [{\"delta\": {\"content\": \"a\0\"}}]}", 38),
       }) {
    SCOPED_TRACE(chunk);
    // Refusal covers valid JSON as well as broken text. An index of 1.0, a null tool_calls
    // followed by a real one, or an error field that is null all parse, yet the scanner must not
    // answer for them.
    EXPECT_FALSE(scan_text_delta(chunk));
  }
  // The brackets balance, and an id nested three arrays deep is accepted in the first test, so it
  // is the depth of 300 that causes the refusal here.
  EXPECT_FALSE(scan_text_delta(R"({"id": )" + std::string(300, '[') + std::string(300, ']') + R"(, "choices": []})"));
}

}  // namespace
}  // namespace qorvane::gateway
