/*
 * Records real tool calls and checks what their traces show: a diff of the whole file, matches
 * grouped by file, or a refusal. The last test sorts a stored message list into conversations.
 */
#include "tools/trace.hpp"

#include "file_tools_fixture.hpp"
#include "safety/private_files.hpp"

namespace qorvane::tools {
namespace {

class Trace : public FileTools {
 protected:
  Json traced(const std::string& tool, runtime::ToolFields args) {
    TracedCall traced{.tool = tool, .arguments = Json::object(args), .cwd = ctx.cwd};
    // The file must be captured before the call, since an edit overwrites it; the trace is built
    // once the result is known.
    traced.before = capture_before(tool, traced.arguments, ctx.cwd);
    traced.result = call(tool, args);
    return build_tool_trace(traced);
  }
};

TEST_F(Trace, AnEditIsShownInItsWholeFile) {
  put_file("a.txt", "a\r\nb\r\nc\r\n");
  const Json trace = traced("fs.edit", {{"path", "a.txt"}, {"old_string", "b"}, {"new_string", "B\nB2"}});
  Strings rows;
  for (const FileRow& row : full_file_diff(trace["before"].str(), trace["after"].str())) rows.push_back(row.text);
  // A removed row carries its old number, the others their new one, so c moves from 3 to 4. The \r
  // is not shown.
  EXPECT_THAT(rows, ElementsAre("  1 | a", "- 2 | b", "+ 2 | B", "+ 3 | B2", "  4 | c"));
}

TEST_F(Trace, MatchesAreGroupedByFile) {
  put_file("a", "x\nx");
  put_file("b", "x");
  EXPECT_EQ(traced("fs.grep", {{"pattern", "x"}})["content"], "a\n     1 | x\n     2 | x\n\nb\n     1 | x");
}

TEST_F(Trace, APrivateFileIsNeverCaptured) {
  safety::private_files::set_rule(put_file("a.txt", "confidential"), {.no_read = true});
  const Json trace = traced("fs.write", {{"path", "a.txt"}, {"content", "x"}});
  EXPECT_EQ(trace["file_error"], "Access denied by private file permissions.");
  // Searching the whole dump catches the old text in any field.
  EXPECT_FALSE(contains(trace.dump(), "confidential"));
}

TEST_F(Trace, OnlyMarkedConversationsHaveItems) {
  const auto conversations = conversation_traces(Json::parse(R"([
    {"role": "assistant", "content": "stray"},
    {"role": "user", "content": "plain"}, {"role": "tool", "trace": {}},
    {"role": "user", "content": "traced", "detail_trace": true}, 7, {"role": "tool"}, {"role": "assistant", "content": ""},
    {"role": "tool", "trace": {"display_name": "shell", "returncode": 1}}, {"role": "assistant", "content": "all\n done"}
  ])")
                                                     .items());
  // A user message opens a conversation, so the stray answer before the first belongs to none. The
  // unmarked one keeps no items although its tool has a trace. In the marked one the number, the
  // tool without a trace and the empty answer are passed over, which leaves two.
  ASSERT_EQ(conversations.size(), 2);
  EXPECT_THAT(conversations[0].items, IsEmpty());
  ASSERT_EQ(conversations[1].items.size(), 2);
  EXPECT_EQ(conversations[1].items[0].message["trace"]["returncode"], 1);
  EXPECT_EQ(conversations[1].items[1].kind, TraceItem::Kind::ai);
}

}  // namespace
}  // namespace qorvane::tools
