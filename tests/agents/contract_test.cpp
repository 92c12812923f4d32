/*
 * Follows a contract from JSON through normalize, merge, render and verify. A malformed contract
 * is refused with a ContractError when it is read, while a result that falls short comes back as a
 * list of gaps. Tables of cases drive two of the tests, with expected messages matched as
 * substrings.
 */
#include "agents/contract/contract.hpp"

#include <gmock/gmock.h>

#include "agents/roles.hpp"
#include "support/sandbox.hpp"

namespace qorvane::agents {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The result of normalize is dereferenced, so the text must describe a contract; an empty object
// gives none.
Contract contract_of(std::string_view text) { return *normalize(Json::parse(text)); }

TEST(Contract, RefusesWhatCannotBeVerified) {
  EXPECT_FALSE(normalize(Json::object()));
  for (const auto& [raw, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"("text")", "contract must be an object"},
           {R"({"outputs": [{}]})", "each output needs a name"},
           {R"({"outputs": [{"name": "a", "type": "Blob"}]})", "unknown output type 'blob'; use one of string, file,"},
           {R"({"outputs": ["a"], "acceptance": [{"kind": "nice"}]})", "unknown acceptance check 'nice'"},
           {R"({"outputs": ["a"], "scope": ["src"]})", "scope must be an object"},
           {R"({"acceptance": [{"kind": "contains"}]})", "no declared outputs"}}) {
    // The call sits in a lambda because the matcher itself has to run it and catch the exception.
    EXPECT_THAT([&] { contract_of(raw); }, testing::ThrowsMessage<ContractError>(HasSubstr(reason)));
  }
}

// The caller marks findings as not required, yet it prints without "(optional)", because the role
// demands it; extra stays optional. The role's issue_count survives beside the caller's additions.
TEST(Contract, CallerAddsToARolesDemandsAndDropsNone) {
  const auto merged = merge(get_role("reviewer")->default_contract, contract_of(R"({
    "goal": "Audit", "inputs": {"files": [1]}, "evidence": [" the call "], "scope": {"paths": "src", "max_loops": 9},
    "outputs": [{"name": "findings", "type": "file", "required": false}, {"name": "extra", "required": false}],
    "acceptance": [{"kind": "min_length", "output": "findings", "value": 120}]})"));
  // The merged contract goes through to_json and normalize again first, so the text also shows
  // that nothing printed is lost on the way.
  EXPECT_EQ(render(*normalize(merged->to_json())), R"(<contract>
This is what you were hired to produce. It is checked mechanically when you finish, not read for tone.
Goal: Audit
Inputs:
  files = [1]
Outputs you must submit with task_complete(outputs={...}):
  findings: file
    submit the PATH; the file must exist when you finish
  issue_count: number - how many issues you are reporting (0 is a valid answer and needs no citation)
  extra: string (optional)
  check: findings is at least 120 characters
  check: if issue_count is not 0: findings cites at least issue_count real path:line location(s)
Evidence required (a citation whose line does not exist fails the check):
  - the call
Stay inside: src
Budget: 9 steps.
</contract>)");
}

TEST(Contract, VerifiesTypesAndChecksAgainstTheWorkspace) {
  test::put_file("work/three.c", "a\nb\nc");
  test::put_file("work/Makefile", "all:\n");
  test::put_file("work/empty.md", "");
  struct Case {
    std::string type, check, value, gap;
  };
  for (const auto& [type, check, value, gap] : std::vector<Case>{
           {"string", "", R"("")", "missing required output 'x' (string)"},
           {"boolean", "", "5", "output 'x' must be true or false, got int"},
           {"number", "", "true", ""},
           {"file", R"("file_exists")", R"("empty.md")", "output 'x' names an empty file (empty.md)"},
           {"string", R"("file_exists")", R"("no.md")", "check failed: 'x' points at 'no.md', which does not exist"},
           {"file", R"("min_length", "value": 6)", R"("three.c")", "check failed: 'x' is 5 characters, needs 6"},
           {"array", R"("contains", "value": "1, 2")", "[1,2]", ""},
           {"string", R"("matches", "value": "^b")", R"("three.c")", "check failed: 'x' does not match /^b/"},
           {"string", R"("matches", "value": "[")", R"("a")", "check 'x' has an invalid pattern: "},
           {"string", R"("json_object")", R"("[1]")", "check failed: 'x' is not a JSON object"},
           {"string", R"("line_ref", "value": 2)", R"("see three.c:3, ./three.c:1")", ""},
           {"string", R"("line_ref")", R"("three.c:0 three.c:4 Makefile:1")",
            "cites 0 real path:line location(s), needs 1"},
           {"string", R"("line_ref", "when": {"output": "x", "nonzero": true})", R"("0")", ""}}) {
    const std::string checks = check.empty() ? "" : fmt::format(R"({{"output": "x", "kind": {}}})", check);
    const Contract contract =
        contract_of(fmt::format(R"({{"outputs": [{{"name": "x", "type": "{}"}}], "acceptance": [{}]}})", type, checks));
    const Strings gaps = verify(contract, Json::object({{"x", Json::parse(value)}}), "work").gaps;
    // HasSubstr matches any text when gap is empty, so this count is what proves those cases; it
    // also shows that one fault is reported once.
    EXPECT_EQ(gaps.size(), gap.empty() ? 0 : 1) << check << value;
    EXPECT_THAT(join(gaps, "|"), HasSubstr(gap));
  }

  const Contract cited = contract_of(R"({"outputs": ["x"], "evidence": ["where"]})");
  // Evidence found in an undeclared output counts too.
  EXPECT_TRUE(verify(cited, Json::object({{"x", "a"}, {"undeclared", "three.c:2"}}), "work").ok());
  // 200,000 characters without a citation must end as an ordinary gap.
  EXPECT_THAT(verify(cited, Json::object({{"x", repeat("a.", 100'000)}}), "work").gaps,
              ElementsAre(HasSubstr("evidence required")));
}

}  // namespace
}  // namespace qorvane::agents
