#include "gateway/text_delta.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qorvane::gateway {
namespace {

/// What the whole document says of the same fields.
TextDelta parsed(std::string_view chunk) {
  const Json event = Json::parse(chunk);
  const Json& choice = event["choices"][0];
  const Json& delta = choice["delta"];
  return {.model = event["model"].str(),
          .finish_reason = choice["finish_reason"].truthy() ? choice["finish_reason"].text() : "",
          .content = delta["content"].str(),
          .reasoning_content = delta["reasoning_content"].str(),
          .reasoning = delta["reasoning"].str()};
}

TEST(TextDelta, ReadsTheUsualChunkAsTheWholeDocumentWould) {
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
       }) {
    SCOPED_TRACE(chunk);
    const auto delta = scan_text_delta(chunk);
    ASSERT_TRUE(delta);
    const TextDelta whole = parsed(chunk);
    EXPECT_EQ(delta->model, whole.model);
    EXPECT_EQ(delta->finish_reason, whole.finish_reason);
    EXPECT_EQ(delta->content, whole.content);
    EXPECT_EQ(delta->reasoning_content, whole.reasoning_content);
    EXPECT_EQ(delta->reasoning, whole.reasoning);
  }
}

TEST(TextDelta, LeavesEveryOtherChunkToTheWholeParse) {
  for (const std::string_view chunk : std::initializer_list<std::string_view>{
           R"({"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"name": "ls"}}]}}]})",
           R"({"choices": [{"delta": {"reasoning_details": [{"type": "text", "text": "t"}]}}]})",
           R"({"choices": [{"delta": {"content": 5}}]})",
           R"({"choices": [{"delta": {"content": ["a"]}}]})",
           R"({"choices": [{"delta": {"content": "a"}, "finish_reason": 1}]})",
           R"({"choices": {"0": {}}})",
           R"({"choices": [], "choices": []})",
           R"({"object": "error", "message": "over quota"})",
           R"({"error": {"message": "bad"}})",
           R"({"choices": [], "usage": {"completion_tokens": 3}})",
           R"({"_budget": {"granted": 10}})",
           R"({"choices": [{"delta": {"content": "cut)",
           "[1, 2]",
           "\"text\"",
           "{\"choices\": [{\"delta\": {\"content\": \"\xff\"}}]}",
           std::string_view("{\"choices\": [{\"delta\": {\"content\": \"a\0\"}}]}", 38),
       }) {
    SCOPED_TRACE(chunk);
    EXPECT_FALSE(scan_text_delta(chunk));
  }
  EXPECT_FALSE(scan_text_delta(R"({"id": )" + std::string(300, '[') + std::string(300, ']') + R"(, "choices": []})"));
}

}  // namespace
}  // namespace qorvane::gateway
