/*
 * Pins down the text format of agent files in two stages: parse turns source into a JSON tree or
 * throws an error with an offset, and validate takes such a tree and returns its complaints as a
 * list. Whole trees are compared as compact JSON text, so the order of the keys and the null
 * fields count too. Source that does not parse never reaches validate.
 */
#include <gmock/gmock.h>

#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {
namespace {

std::string parsed(std::string_view source) { return parse(source).compact(); }

// Gives the message of a parse error, or (parsed) when there was none, so a case that wrongly
// parses shows up as a mismatch. Other exceptions pass through and fail the test.
std::string error_of(std::string_view source) {
  try {
    parse(source);
  } catch (const ZrtParseError& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(ZrtParse, TasksAgentsAndParallelBlocks) {
  EXPECT_EQ(parse("   ").compact(), "[]");
  EXPECT_EQ(parsed("a -> b -> c"),
            R"j([{"type":"task","text":"a"},{"type":"task","text":"b"},{"type":"task","text":"c"}])j");
  // A // with no space before it is part of the text, so the path does not open a parallel block.
  EXPECT_EQ(parsed("Split the path a//b into parts"), R"j([{"type":"task","text":"Split the path a//b into parts"}])j");
  EXPECT_EQ(
      parsed("#lead# { -> plan // #a# { -> x } #b# { -> y } // -> merge }"),
      R"j([{"type":"agent","name":"lead","promptFile":null,"model":null,"effort":null,"body":[)j"
      R"j({"type":"task","text":"plan"},{"type":"parallel","body":[)j"
      R"j({"type":"agent","name":"a","promptFile":null,"model":null,"effort":null,"body":[{"type":"task","text":"x"}]},)j"
      R"j({"type":"agent","name":"b","promptFile":null,"model":null,"effort":null,"body":[{"type":"task","text":"y"}]}]},)j"
      R"j({"type":"task","text":"merge"}]}])j");
  // A "#" that starts no header stays text; a "}" before a letter is text; comments end a task.
  EXPECT_EQ(parsed("Fix bug #12 today"), R"j([{"type":"task","text":"Fix bug #12 today"}])j");
  EXPECT_EQ(
      parsed("#a# { {x}y }"),
      R"j([{"type":"agent","name":"a","promptFile":null,"model":null,"effort":null,"body":[{"type":"task","text":"{x}y"}]}])j");
  EXPECT_EQ(parsed("one ```skip me``` two\nlines"),
            R"j([{"type":"task","text":"one"},{"type":"task","text":"two\nlines"}])j");
  EXPECT_EQ(
      parsed("see #review# { go }"),
      R"j([{"type":"task","text":"see"},{"type":"agent","name":"review","promptFile":null,"model":null,"effort":null,"body":[{"type":"task","text":"go"}]}])j");
}

TEST(ZrtParse, HeadersPinsAndPromptFiles) {
  // The model follows @ and the gear the colon after it; the gear is stored in lower case. A colon
  // before the @ belongs to the name, so #a:b@m# is agent a:b on model m.
  const Json pinned = parse("#fe@some-model:HIGH# { }")[0];
  EXPECT_EQ(pinned["model"].str(), "some-model");
  EXPECT_EQ(pinned["effort"].str(), "high");
  EXPECT_TRUE(pinned["body"].empty());
  EXPECT_EQ(parse("#a:none# { }")[0]["model"], Json());
  EXPECT_EQ(parse("#a:b@m# { }")[0]["name"].str(), "a:b");
  EXPECT_EQ(parse("(p.md)#a# { }")[0]["promptFile"].str(), "p.md");
  EXPECT_EQ(parse("#a#(p.md) { }")[0]["promptFile"].str(), "p.md");
  // With a file on both sides the one after the name wins, and the one before it falls back to a
  // task of its own.
  EXPECT_EQ(
      parsed("(p.md)#a#(q.md) { }"),
      R"j([{"type":"task","text":"(p.md)"},{"type":"agent","name":"a","promptFile":"q.md","model":null,"effort":null,"body":[]}])j");
}

TEST(ZrtParse, IoBlocks) {
  // Commas inside quotes or parentheses do not separate parameters, and a default keeps its quotes
  // as written.
  const Json agent = parse("#a# [in(x = 'a,b', y: enum(p, q)), out(z?)] { }")[0];
  EXPECT_EQ(agent["io"].compact(),
            R"j({"in":[{"name":"x","type":null,"optional":false,"default":"'a,b'","source":null},)j"
            R"j({"name":"y","type":"enum(p, q)","optional":false,"default":null,"source":null}],)j"
            R"j("out":[{"name":"z","type":null,"optional":true,"default":null,"source":null}]})j");
  // The two lists may come in either order. A default stays text, "3" and not a number, while a
  // reference to another agent's output goes to source instead.
  const Json io = parse("@line [out(r: string?) in(x?: number = 3, ctx = #plan.file[-1])]")[0];
  EXPECT_EQ(io["type"].str(), "workflow");
  EXPECT_EQ(io["io"]["in"][0].compact(),
            R"j({"name":"x","type":"number","optional":true,"default":"3","source":null})j");
  EXPECT_EQ(io["io"]["in"][1]["source"].str(), "#plan.file[-1]");
  // A question mark makes a parameter optional only behind its name; behind the type it is part of
  // the type.
  EXPECT_EQ(io["io"]["out"][0]["type"].str(), "string?");
  EXPECT_FALSE(io["io"]["out"][0]["optional"].as_bool());
  // The in( at the end of within( must not be taken for a declaration.
  EXPECT_EQ(parse("#a# [within(x)] { }")[0]["io"]["in"].compact(), "[]");
  EXPECT_EQ(parse("#a# { @line [in(x)] }")[0]["body"][0]["text"].str(), "@line [in(x)]");
}

TEST(ZrtParse, ErrorsAndTheirOffsets) {
  // Offsets count characters from 0, not bytes: in the last case é takes two bytes in UTF-8, yet
  // the bracket is at 4. A missing closer of a body or parallel block is reported where the text
  // ends, as for #a# { x with its 7 characters, but an unclosed bracket where it opened and an
  // unclosed comment just after its fence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#fe:turbo# { }", "Unknown thinking gear 'turbo' — use one of: auto, none, low, medium, high, max at 0"},
      {"x #a:# { }", "Empty thinking gear after ':' at 2"},
      {"#a@:low# { }", "Empty model after '@' in agent name at 0"},
      {"#:low# { }", "Empty agent name at 0"},
      {"#12 is broken", "Unclosed agent name, expected # at 0"},
      {"#a#(p.md)(q.md) { }",
       "Agent \"a\" must be followed by { — the prompt prefix goes either before or right after the name: (file)#a# { "
       "... } or #a#(file) { ... } at 9"},
      {"#a# [out(r: file)] (p.md) { }",
       "Agent \"a\" must be followed by { — the prompt prefix goes either before or "
       "right after the name: (file)#a# { ... } or #a#(file) { ... } at 19"},
      {"@lineup", "@line must be followed by [in(...), out(...)] at 5"},
      {"ab ```x", "Unclosed comment block, expected ``` at 6"},
      {"// #a# { }", "Unclosed parallel block, expected // (preceded by whitespace or a brace) at 10"},
      {"#a# { x", "Unclosed body for agent \"a\", expected } at 7"},
      {"#a# { // #b# { } }", "Unclosed parallel block, expected // (preceded by whitespace or a brace) at 18"},
      {"\n\n#a# [in(x {", "Unclosed [, expected ] at 6"},
      {"#é# [in(']')", "Unclosed [, expected ] at 4"},
  };
  for (const auto& [source, message] : cases) EXPECT_EQ(error_of(source), message) << source;
}

TEST(ZrtParse, NestingIsBounded) {
  // The 70 bodies are never closed either, so the depth has to be reported before the end of the
  // input is reached. Exactly 64 levels are accepted.
  std::string deep;
  for (int level = 0; level < 70; ++level) deep += "#a# { ";
  EXPECT_THAT(error_of(deep), testing::StartsWith("Nesting deeper than 64 levels at "));
  std::string fine;
  for (int level = 0; level < 64; ++level) fine += "#a# { ";
  for (int level = 0; level < 64; ++level) fine += "} ";
  EXPECT_EQ(parse(fine).size(), 1u);
}

TEST(ZrtValidate, Rules) {
  // Each list must match in full, so an empty one asserts that nothing is reported. Scope matters:
  // #x# may recur under different parents, and #c# may read #b.y after the parallel block, while
  // #a# may not read it from within.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"// -> step //", {"root: parallel blocks may only contain #agent# { ... } entries."}},
      {"#a# { } // #a# { } //",
       {"root: duplicate agent name \"#a#\" — sibling agents (including parallel-block members) must have unique "
        "names in the same scope."}},
      {"#p# { #x# { } } #q# { #x# { } }", {}},
      {"#a# { #x# { } #x# { } }",
       {"root > #a#: duplicate agent name \"#x#\" — sibling agents (including parallel-block members) must have "
        "unique names in the same scope."}},
      {"#a# [in(1x), out(y, y)] { }",
       {"root#a#: invalid in parameter name \"1x\".", "root#a#: duplicate out parameter \"y\"."}},
      {"@line [in(topic-name)]", {}},
      {"#w# [in(x = #r.a)] { } #r# [out(a)] { }",
       {"root#w#: input references #r.a before that agent has completed in this scope."}},
      {"#r# [out(a)] { } #w# [in(x = #r.a)] { }", {}},
      {"#r# [out(a)] { } #w# [in(x = #r.b)] { }", {"root#w#: input references undeclared output #r.b."}},
      {"#r# [out(a)] { } #p# { #w# [in(x = #r.a)] { } }",
       {"root#p##w#: input references #r.a before that agent has completed in this scope."}},
      {"#lead# { // #a# [in(x = #b.y)] { } #b# [out(y)] { } // #c# [in(z = #b.y)] { } }",
       {"root#lead#//#a#: parallel agents cannot read sibling output #b.y; use agent_send/agent_receive during the "
        "block, or read outputs after the block."}},
      {"(/abs/p.md)#a# { } #b#(C:\\prompts\\p.md) { } #c#(../shared/p.md) { }",
       {"root#a#: prompt file path must be relative; use ../ to reference a parent directory.",
        "root#b#: prompt file path must be relative; use ../ to reference a parent directory."}},
      {"#a# { -> Summarise in(topic) briefly -> within(x) -> in(a, b) }",
       {"root#a#: body text uses in(topic), but in(...) is declaration syntax only; use $input.topic or bind it with "
        "[in(topic = $input.topic)] and read $self.topic."}},
      {"Log in (admin) first",
       {"root: body text uses in(admin), but in(...) is declaration syntax only; use $input.admin or bind it with "
        "[in(admin = $input.admin)] and read $self.admin."}},
      {"", {}},
  };
  for (const auto& [source, messages] : cases) EXPECT_EQ(validate(parse(source)), messages) << source;
}

TEST(ZrtValidate, RulesComeInOrder) {
  // The stray task comes last in the source and is reported first, and the bad reference the other
  // way round, so messages are ordered by rule, not by position.
  const Strings messages = validate(parse("#a# [in(x = #b.c)] { } #a# [in(1)] { } // -> t //"));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_THAT(messages[0], testing::HasSubstr("parallel blocks may only contain"));
  EXPECT_THAT(messages[1], testing::HasSubstr("duplicate agent name"));
  EXPECT_THAT(messages[2], testing::HasSubstr("invalid in parameter name \"1\""));
  EXPECT_THAT(messages[3], testing::HasSubstr("before that agent has completed"));
}

}  // namespace
}  // namespace qorvane::workflow::zrt
