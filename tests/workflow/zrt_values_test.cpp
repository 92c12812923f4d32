/*
 * Checks the parts of the workflow language that turn values and steps into text or JSON, without
 * running an agent or a model. Short sources are parsed into steps, combined with hand-built
 * scopes where needed, and the result is compared exactly, since much of this text goes to the
 * model word for word. The last cases read the tool record and the skill document, so that neither
 * can drift away from the code.
 */
#include <gmock/gmock.h>

#include "base/data.hpp"
#include "base/utf8.hpp"
#include "workflow/zrt/grammar.hpp"
#include "workflow/zrt/steps.hpp"

namespace qorvane::workflow::zrt {
namespace {

// Returns a reference into the given steps, which must therefore outlive it. An empty list throws
// instead of giving a bad reference.
const Step& first(const Steps& steps) { return steps.at(0); }

TEST(ZrtValues, VariablesAreEmbeddedOnceWithTheirTypes) {
  const Scopes scopes{
      .workflow_inputs = Json::object({{"topic", "Write $input.topic"}, {"n", 3}}),
      .input_types = Json::object({{"topic", "string"}}),
      .output_scope = Json::object({{"plan", Json::object({{"file", "p.md"}, {"list", Json::array({1})}})}}),
      .output_types = Json::object({{"plan", Json::object({{"file", "file"}})}}),
      .self_scope = Json::object({{"x", ""}}),
      .self_types = Json::object({{"x", "number"}})};
  // The value of topic itself contains "$input.topic" and comes out unchanged, so inserted text is
  // not scanned again. A name without a declared type, such as n or plan.list, is written as
  // "any", and $self.y, which is bound nowhere, becomes "any:None".
  EXPECT_EQ(
      embed_task_variables("Read $input.topic, $input.n and #plan.file[-1] / #plan.list; $self.x $self.y £", scopes),
      "Read string:Write $input.topic, any:3 and file:p.md / any:[1]; number:None any:None £");
}

TEST(ZrtValues, InputsBindFromReferencesInputsAndLiterals) {
  const Steps steps =
      parse_zrt("#w# [in(a = #plan.file, b = $input.t, c = 'x y', d = 42, topic, e), out(r = 'o.md')] { }");
  const Scopes scopes{.workflow_inputs = Json::object({{"t", "T"}, {"topic", "given"}}),
                      .output_scope = Json::object({{"plan", Json::object({{"file", "p.md"}})}})};
  // One input for each way of binding: an earlier agent's output, a workflow input, a quoted and a
  // numeric literal, and a bare name that takes the workflow input of the same name. Nothing
  // matches e, which stays in the object as null. The output r is not an input and shows up only
  // in the prompt below.
  EXPECT_EQ(build_agent_inputs(first(steps), scopes).compact(),
            R"j({"a":"p.md","b":"T","c":"x y","d":42,"topic":"given","e":null})j");
  EXPECT_EQ(format_io_prompt(first(steps), build_agent_inputs(first(steps), scopes)),
            "$self.a input(any):\"p.md\"\n$self.b input(any):\"T\"\n$self.c input(any):\"x y\"\n$self.d input(any):42\n"
            "$self.topic input(any):\"given\"\n$self.e input(any):None\n$self.r output(any):\"o.md\"\n"
            "Use agent_send/agent_receive only for runtime coordination with your parent; a parallel member cannot "
            "message another parallel member.");
  const std::vector<Json> declared = file_declarations(parse("@line [in(n: number = 3, m)]"));
  // A given value wins over the default and keeps its form: "7" stays a string although n is
  // declared a number. Having neither value nor default, m is left out altogether.
  EXPECT_EQ(workflow_default_inputs(declared, Json::object({{"n", "7"}})).compact(), R"j({"n":"7"})j");
  EXPECT_EQ(workflow_default_inputs(declared, Json()).compact(), R"j({"n":3})j");
}

TEST(ZrtValues, StructuredReturnsAndDeclaredOutputs) {
  // A single object is found even inside prose. Two objects are ambiguous and an array is not an
  // object, so both give nothing.
  EXPECT_EQ(structured_return("Here it is: {\"a\": 1} done")->compact(), R"j({"a":1})j");
  EXPECT_FALSE(structured_return("{\"a\": 1} and {\"b\": 2}"));
  EXPECT_FALSE(structured_return("[1]"));
  const Steps steps = parse_zrt("#d# [out(b, a)] { } #any# { }");
  // The result follows the order of the declaration and drops the undeclared c. An agent that
  // declares no outputs passes everything on.
  EXPECT_EQ(declared_outputs(steps[0], R"({"a": 1, "c": 3, "b": 2})").compact(), R"j({"b":2,"a":1})j");
  EXPECT_EQ(declared_outputs(steps[1], R"({"c": 3})").compact(), R"j({"c":3})j");
}

TEST(ZrtValues, ContractsCheckRequiredAndTypedOutputs) {
  const Json io = parse("#a# [out(r: file, o?: file, n: int, d: file = 'x.md')] { }")[0]["io"];
  // Only r is reported: o is optional, n is given, and d has a default, so leaving it out is no
  // gap. Once d is named it must be an existing file like any other, as the next check shows.
  EXPECT_EQ(io_contract_gaps(io, Json::object({{"n", 1}}), "."), (Strings{"missing required output 'r' (file)"}));
  EXPECT_THAT(io_contract_gaps(io, Json::object({{"r", "nope.md"}, {"n", "x"}, {"d", "x.md"}}), "."),
              testing::ElementsAre(testing::HasSubstr("output 'r' names 'nope.md', which is not a file"),
                                   testing::HasSubstr("output 'n' must be a number"),
                                   testing::HasSubstr("output 'd' names 'x.md'")));
  EXPECT_TRUE(io_contract_gaps(parse("#a# [in(x)] { }")[0]["io"], Json::object(), ".").empty());
}

TEST(ZrtValues, CarriedContextIsBounded) {
  std::string context;
  for (int step = 0; step < 20; ++step) context = append_context(context, "#a#", std::string(1500, 'x'));
  // The context is cut at the front to 4000 characters, and the ellipsis makes 4001. The count is
  // in characters; in bytes it would be higher, as the ellipsis takes three in UTF-8.
  EXPECT_EQ(char_count(context), 4001u);
  EXPECT_THAT(context, testing::StartsWith("…"));
  EXPECT_EQ(append_context("", "#a#", "out"), "[DONE: #a#]\nout");
}

TEST(ZrtSteps, SummaryManifestAndIds) {
  const Steps steps = parse_zrt(
      "@line [in(x)] #a@m:high# [in(p), out()] { -> s } // (q.md)#b# { -> t } #c# { -> u } // #d# { #e# { } }");
  EXPECT_EQ(join(summarize_steps(steps), "\n"),
            "- agent: #a@m:high# [in(p), out(-)]\n  - task: s\n- parallel:\n  - agent: #b#\n    - task: t\n"
            "  - agent: #c#\n    - task: u\n- agent: #d#\n  - agent: #e#");
  // Ids are zero-based positions joined by dots: second top-level step, first member, first task.
  // The @line header takes no number.
  EXPECT_EQ(steps[1].body[0].body[0].id, "1.0.0");
  EXPECT_EQ(steps[1].body[1].id, "1.1");
  const Manifest manifest = build_workflow_manifest(steps);
  // To a, the members of the parallel block count as siblings like any other step. From inside the
  // block the view is narrower: b sees only c, neither a nor d.
  EXPECT_EQ(manifest.at("a").sibling_names, (Strings{"b", "c", "d"}));
  EXPECT_EQ(manifest.at("b").sibling_names, (Strings{"c"}));
  EXPECT_EQ(manifest.at("e").parent_name, "d");
  EXPECT_EQ(generate_team_manifest("c", manifest),
            "[TEAM MANIFEST — members of this workflow]\nYou are #c#\n"
            "You are the top-level agent in this workflow (no parent).\nSiblings: #b# (q.md)\n\n" +
                std::string(comm_tools));
  EXPECT_THAT(generate_team_manifest("e", manifest), testing::HasSubstr("Parent: #d#"));
}

TEST(ZrtTools, TheToolRecordCarriesTheLanguageDescription) {
  const Json& records = data_json("tools/workflow.json");
  // The record is found by position, so the zrt tool must stay first in the file. Its description
  // has to equal the constant in the code, so the two must be edited together.
  EXPECT_EQ(records[0]["name"].str(), "zrt");
  EXPECT_EQ(records[0]["description"].str(), std::string(tool_description));
}

}  // namespace
}  // namespace qorvane::workflow::zrt

namespace qorvane::workflow::zrt {
namespace {

/// The skill is the model's guide to the language: every example in it must compile.
TEST(ZrtSkill, EveryExampleCompiles) {
  const std::string& skill = data_text("default_skills/zrt-workflows/SKILL.md");
  int examples = 0;
  for (size_t open = skill.find("```zrt\n"); open != std::string::npos; open = skill.find("```zrt\n", open + 1)) {
    // Skips the seven characters of the opening fence, newline included, so the source starts at
    // its first real line.
    const size_t start = open + 7;
    // If a closing fence were absent, the length would reach past the end, and substr would then
    // take the rest of the document.
    const std::string source = skill.substr(start, skill.find("```", start) - start);
    ++examples;
    EXPECT_EQ(validate(parse(source)), Strings{}) << source;
    EXPECT_FALSE(parse_zrt(source).empty());
  }
  // Guards against an empty pass: if the fence marker changed, the loop would find nothing and
  // check nothing.
  EXPECT_GE(examples, 2);
}

}  // namespace
}  // namespace qorvane::workflow::zrt
