#include "engine/result_format.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "engine/tool_call.hpp"

namespace qorvane::engine {
namespace {

TEST(FormatToolResult, SaysWhatHappenedInOneText) {
  const struct {
    const char* tool;
    const char* result;
    const char* text;
  } cases[] = {
      {"shell.exec", R"({"ok": false, "returncode": 2, "error": "failed", "result": " out\n"})",
       "[command exit 2] failed\nout"},
      {"shell.exec", R"({"ok": false, "returncode": 1, "result": "out"})", "[command exit 1]\nout"},
      {"x", R"({"ok": false, "result": "half"})", "[x reported ok=false]\nhalf"},
      {"x", R"({"ok": false, "error": "read it first", "_advisory": true})", "[action needed] x: read it first"},
      {"x", R"({"ok": false})", "[tool error] x: (no error message)"},
      {"x.y", R"({"ok": false, "error": "x.y: no service"})", "[tool error] x.y: no service"},
      {"x", R"({"ok": true, "tool": "x", "id": 7})", "{\n  \"id\": 7\n}"},
      {"x", R"({"result": true, "count": 0, "path": "a", "truncated": true})", "True\n[truncated=True path=a]"},
      {"terminal.wait", R"({"result": "", "status": "done", "timed_out": false, "returncode": 0})",
       "\n[status=done timed_out=false returncode=0]"},
      {"session.read", R"j({"result": "(no new output)", "alive": false, "returncode": 127})j",
       "(no new output)\n[alive=False returncode=127]"},
      {"session.read", R"({"result": "x", "alive": true, "returncode": -1})", "x"},
      {"fs.grep", R"({"result": [], "incomplete": "Not all.", "skipped_files": [{"file": "a", "reason": "big"}]})",
       "[]\n[Not all. skipped_files: a (big)]"},
      {"fs.read", R"({"result": "a\nb", "path": "f", "offset": 3, "total_lines": 9, "truncated": true})",
       "a\nb\n[read f lines 3-4 of 9 | more lines exist - continue with offset=5]"},
      {"fs.read", R"({"result": "a", "page": 5, "pages": 5, "note": "n"})",
       "a\n[read lines 1-1 of unknown total | page 5/5 | last page | n]"},
      // What an MCP server gives beside its text reaches the model as lines; an embedded resource does not.
      {"mcp.s.t",
       R"({"ok": true, "result": "Drawn.", "blocks": [{"type": "image", "mimeType": "image/png", "data": "AAAA"},
           {"type": "resource_link", "uri": "file:///a.txt", "name": "a.txt", "mimeType": "text/plain",
            "description": "The notes"}, {"type": "resource", "resource": {"uri": "x", "text": "inner"}}]})",
       "Drawn.\n[image: image/png, 3 bytes]\n[Linked resource] a.txt file:///a.txt (text/plain): The notes"},
      {"mcp.s.t", R"({"ok": true, "blocks": [{"type": "image", "mimeType": "image/png", "data": "AAAA"}]})",
       "[image: image/png, 3 bytes]"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(format_tool_result_for_loop(each.tool, Json::parse(each.result), 1000), each.text);
  }
}

TEST(FormatToolResult, ALongReadStaysOneRunOfLinesUnlessItBringsItsOwnSize) {
  Strings lines;
  for (int line = 100; line < 600; ++line) lines.push_back(fmt::format("line {} é", line));
  Json read = runtime::tool_ok(join(lines, "\n"), {{"path", "f"}, {"offset", 100}, {"total_lines", 900}});
  const std::string text = format_tool_result_for_loop("fs.read", read, 1415);
  EXPECT_LE(char_count(text), 1415);
  EXPECT_THAT(text, testing::EndsWith("line 219 é\n[read f lines 100-219 of 900 | 380 requested line(s) NOT shown - "
                                      "continue with offset=220]"));
  EXPECT_THAT(format_tool_result_for_loop("fs.read", read.set("_budget_chars", 9000), 1415),
              testing::EndsWith("line 599 é\n[read f lines 100-599 of 900]"));

  // A first line longer than the budget goes cut, and the model is sent on past it, never back to it.
  const Json wide =
      runtime::tool_ok(std::string(5000, 'y') + "\nz", {{"path", "f"}, {"offset", 7}, {"total_lines", 8}});
  const std::string cut = format_tool_result_for_loop("fs.read", wide, 1000);
  EXPECT_LE(char_count(cut), 1000);
  EXPECT_THAT(cut, testing::StartsWith("yyyy"));
  EXPECT_THAT(cut, testing::EndsWith(" characters shown]\n[read f lines 7-7 of 8 | 1 requested line(s) NOT shown - "
                                     "continue with offset=8]"));
}

TEST(SalientArg, NamesWhatACallDoes) {
  const char* cases[][3] = {
      {"fs.read", R"({"path": "a", "offset": 1})", "a"},         {"fs.read", R"({"path": "a", "offset": 5})", "a@5"},
      {"fs.read", R"({"path": "a", "limit": 9})", "a@1+9"},      {"terminal.send", R"({"command": "make"})", "?: make"},
      {"terminal.read", R"({"name": "t", "cursor": 0})", "t@0"}, {"mem.save", R"({"name": "n"})", "n"},
      {"mcp.x.y", R"({"q": "é"})", R"(mcp.x.y {"q": "é"})"},
  };
  for (const auto& [tool, arguments, salient] : cases) EXPECT_EQ(salient_arg(tool, Json::parse(arguments)), salient);
}

}  // namespace
}  // namespace qorvane::engine
