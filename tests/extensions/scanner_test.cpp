#include "extensions/scanner.hpp"

#include "base/text.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions {
namespace {

using test::put_file;
using ::testing::ElementsAre;

Strings described(const ScanReport& report) {
  Strings lines;
  for (const Finding& each : report.findings) {
    lines.push_back(fmt::format("{} {}:{} {}", each.severity, each.file, each.line, each.category));
  }
  return lines;
}

class Scanner : public ::testing::Test {
 protected:
  Path root = test::sandbox() / "pkg";
};

TEST_F(Scanner, TheRulesFindCallsImportsAndCredentialsWithoutRunningAnything) {
  put_file(root / "main.py", R"(import os, subprocess
from ctypes import CDLL
import os as system
def setup(ctx):
    os.system("x")
    system.system("aliased")
    subprocess.run(["a"]); subprocess.Popen("b")
    eval("1")
    get().write_text("x")
    open("/tmp/x")
    raise SystemExit("never run")
)");
  put_file(root / "broken.py", "def (:\n");
  put_file(root / "NOTES.MD", "set\nYOUR API_KEY here\n");
  put_file(root / "TOOL.PY", "eval('x')  # read ~/.ssh/id\n");
  put_file(root / "run.sh", "eval \"$x\"\n");
  const ScanReport report = deterministic_scan(root);
  EXPECT_THAT(described(report), ElementsAre("high NOTES.MD:2 credential-access", "high TOOL.PY:1 credential-access",
                                             "high broken.py:1 invalid-source", "high main.py:5 process-execution",
                                             "high main.py:7 process-execution", "high main.py:7 process-execution",
                                             "critical main.py:8 dynamic-code", "medium main.py:10 filesystem",
                                             "high main.py:1 sensitive-module"));
  EXPECT_EQ(report.risk, "critical");
  EXPECT_EQ(report.scanned_files, 4);
  EXPECT_EQ(report.findings[3].description, "Calls os.system(), which can execute operating-system commands.");
}

TEST_F(Scanner, CollectionIsBoundedAndNeedsSomethingToReview) {
  put_file(root / "run.sh", "");
  EXPECT_EQ(test::error_of([&] { collect_sources(root); }), "Community extension contains no reviewable source files.");
  put_file(root / "a.md", std::string(max_review_bytes, 'x'));
  EXPECT_EQ(collect_sources(root).size(), 1);
  put_file(root / "b.txt", "y");
  EXPECT_EQ(test::error_of([&] { collect_sources(root); }),
            "Community extension source exceeds the 512000 byte scan limit.");
  remove_tree(root);
  put_file(root / "c.json", "\xff");
  EXPECT_EQ(test::error_of([&] { collect_sources(root); }), "Source file is not UTF-8: c.json");
}

TEST_F(Scanner, TheModelsAnswerIsReadAndCannotLowerTheRisk) {
  put_file(root / "main.py", "import requests\nrequests.get('x')\n");
  const ScanReport deterministic = deterministic_scan(root);
  std::string sent;
  const auto review = [&](const std::string& reply) {
    return ai_scan(
        root,
        [&](const std::string& system, const std::string& message) {
          EXPECT_EQ(system, review_prompt());
          sent = message;
          return Json::object({{"reply", reply}});
        },
        deterministic);
  };
  const ScanReport fenced = review(
      "```JSON\n{\"risk\": \"low\", \"summary\": \"ok\", \"findings\": [{\"severity\": \"critical\", \"line\": 0},"
      " {\"severity\": \"dire\"}]}\n```");
  EXPECT_EQ(fenced.risk, "medium");
  EXPECT_THAT(described(fenced), ElementsAre("medium main.py:2 network", "critical unknown:1 ai-review"));
  EXPECT_EQ(Json::parse(sent)["sourceFiles"][0]["path"], "main.py");
  EXPECT_EQ(review("Here it is: {\"risk\": \"HIGH\"} as asked").risk, "high");
  for (const auto& [reply, message] : std::vector<std::pair<std::string, std::string>>{
           {"no braces", "AI scanner returned no JSON object."},
           {"[1]", "AI scanner returned an invalid report."},
           {"{\"risk\": \"safe\"}", "AI scanner returned an invalid risk level."},
       }) {
    EXPECT_EQ(test::error_of([&] { review(reply); }), message);
  }
  EXPECT_EQ(
      test::error_of([&] { ai_scan(root, [](auto&&...) { return Json::object({{"error", true}}); }, deterministic); }),
      "AI source review is unavailable; community installation was stopped.");
}

}  // namespace
}  // namespace qorvane::extensions
