/*
 * Checks how one graph node gets its inputs, how its reply becomes outputs and a verdict, and how
 * the state of the working tree is fingerprinted. Nodes come from parsing small graph sources, so
 * the cases depend on the parser's shape for inputs and outputs as well. No model is asked:
 * replies and earlier results are written by hand. The fingerprint test needs git and a sandbox
 * directory outside any repository.
 */
#include <gmock/gmock.h>

#include "base/git.hpp"
#include "foundation/project.hpp"
#include "support/sandbox.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/node.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

TEST(ZrnNode, Durations) {
  // An empty optional means that the text is no usable duration: a unit of days, a space before
  // the unit, zero, and a point without digits on both sides are refused. A bare number counts as
  // seconds, so 1.5h is 1.5 * 3600 = 5400 while 90 stays 90.
  const std::pair<Json, std::optional<double>> cases[] = {
      {"10m", 600}, {"1.5h", 5400}, {"500ms", 0.5}, {" '30' ", 30},    {"2S", 2}, {90, 90},    {"2d", {}},
      {"10 m", {}}, {"0s", {}},     {Json(), {}},   {Json(false), {}}, {"", {}},  {".5s", {}}, {"5.", {}},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(duration_seconds(text), seconds) << text.dump();
}

TEST(ZrnNode, InputsComeFromTheGraphEarlierNodesAndTheLoop) {
  const Json node = parse(
      "(scan.zrt)#scan# [in(t = $input.topic, n = $loop.count, prev = #scan.x[-1]#, "
      "p = #plan.plan#, q = #plan.gone#, lit = 'a b', num = 3, none)]")[0];
  // Index -1 takes the last entry, so prev reads 2, and the two stored results of #scan# make
  // $loop.count 3.
  const Json history = Json::object({{"scan", Json::array({Json::object({{"x", 1}}), Json::object({{"x", 2}})})}});
  const Json latest = Json::object({{"plan", Json::object({{"plan", "p.md"}})}});
  EXPECT_EQ(build_node_inputs(node, Json::object({{"topic", "solar"}}), latest, history),
            Json::object({{"t", "solar"},
                          {"n", 3},
                          {"prev", 2},
                          {"p", "p.md"},
                          {"q", nullptr},
                          {"lit", "a b"},
                          {"num", 3},
                          {"none", nullptr}}));
  EXPECT_EQ(build_node_inputs(node, Json::object(), Json::object(), Json::object())["prev"], Json());
}

TEST(ZrnNode, RepliesGiveOutputsAndVerdicts) {
  const Json bare = parse("(a.zrt)#a#")[0];
  const Json scored = parse("(a.zrt)#a# [out(score)]")[0];
  const auto read = [](const Json& node, std::string reply, bool ok = true) {
    return read_reply(node, {.ok = ok, .msg = reply, .reply = reply, .outputs = Json::object()});
  };
  // Declared or not, a JSON object after the return marker yields its score; with no #RESULT
  // marker, a successful reply passes.
  for (const Json& node : {bare, scored}) {
    const Reading reading = read(node, "Done.\n[RETURN #w#]: {\"score\": 4}");
    EXPECT_EQ(reading.outputs["score"], Json(4));
    EXPECT_EQ(reading.verdict, "PASS");
  }
  EXPECT_EQ(read(bare, "Ok #RESULT: needs_work# then #RESULT: PASS#").verdict, "NEEDS_WORK");
  EXPECT_EQ(read(bare, "[RETURN #r#]: 'approved'").verdict, "APPROVED");
  EXPECT_EQ(read(bare, "nothing said", false).verdict, "FAIL");
  const Json verdict = parse("(a.zrt)#a# [out(verdict)]")[0];
  // The PASS that an unmarked reply would get does not satisfy a declared verdict: the reply must
  // give one itself.
  const NodeResult silent{.ok = true, .msg = "Done.", .reply = "Done.", .outputs = Json::object()};
  EXPECT_THAT(contract_violation(verdict, silent, ".")->msg, testing::HasSubstr("declared out(verdict) but returned no "
                                                                                "verdict"));
  const Json typo = parse("(a.zrt)#a# [out(x: fil)]")[0];
  const NodeResult returned{.ok = true, .msg = "", .reply = "", .outputs = Json::object({{"x", "1"}})};
  EXPECT_THAT(contract_violation(typo, returned, ".")->msg, testing::HasSubstr("unknown declared type in out(x: fil)"));
}

TEST(ZrnNode, TheWorkspaceFingerprintFollowsEditsButNotTheRunStore) {
  EXPECT_EQ(workspace_fingerprint(foundation::live_cwd()), std::nullopt);  // no repository
  ASSERT_TRUE(run_git(".", {"init", "-q"}).ok);
  test::put_file("docs/keep.txt", "x");
  run_git(".", {"add", "-A"});
  ASSERT_TRUE(run_git(".", {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-qm", "x"}).ok);
  // In a subdirectory, with a name git would quote, an edit of an already changed file still counts.
  const Path sub = foundation::live_cwd() / "docs";
  test::put_file("docs/naïve file.txt", "one");
  const auto first = workspace_fingerprint(sub);
  ASSERT_TRUE(first);
  new_run("zrn", "flow.zrn", Json::object(), sub);  // the run store under docs/.qorvane
  EXPECT_EQ(workspace_fingerprint(sub), first);
  // Git lists the file as untracked both times, so more than its status has to enter the
  // fingerprint.
  test::put_file("docs/naïve file.txt", "two, longer");
  EXPECT_NE(workspace_fingerprint(sub), first);
}

}  // namespace
}  // namespace qorvane::workflow::zrn::detail
