/*
 * Turns ZRT sources and ready-made ZRN messages into diagnostics and checks their codes, places,
 * notes and rendered text. For ZRT, a source goes through the parser and then either the parse
 * failure or the validation messages reach the builder. For ZRN, the tests pass the messages
 * themselves, so their exact wording is the input from which code and place are derived.
 */
#include <gmock/gmock.h>

#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow {
namespace {

/// The compile diagnostics of a ZRT source, as the compile operation builds them.
Diagnostics of(std::string_view source) {
  try {
    const Json ast = zrt::parse(source);
    return zrt_compile_diagnostics("flow.zrt", source, std::nullopt, zrt::validate(ast), ast);
  } catch (const zrt::ZrtParseError& error) {
    // A source that fails to parse has no tree to validate, so the failure is passed with no
    // messages and an empty tree.
    return zrt_compile_diagnostics("flow.zrt", source, ZrtParseFailure{error.what(), error.index()}, {}, Json());
  }
}

std::string pretty(std::string_view source) {
  // The source is handed over again under the path used in the diagnostics, so that the renderer
  // can quote the line.
  return render_pretty(of(source), "zrt", {{"flow.zrt", std::string(source)}});
}

TEST(ZrtDiagnostics, ParseErrorsPointAtTheirColumn) {
  EXPECT_EQ(pretty("\n\n#a# [in(x {"),
            "zrt: error: Unclosed [, expected ] [ZRT2011]\n"
            "  --> flow.zrt:3:5\n"
            "   |\n"
            " 3 | #a# [in(x {\n"
            "   |     ^");
  // The misspelt gear yields one error, placed at the start of the source, and the nearest known
  // spelling goes into a note instead of the message.
  const Diagnostics gear = of("#fe:hgih# { }");
  ASSERT_EQ(gear.size(), 1u);
  EXPECT_EQ(gear[0].code, "ZRT2002");
  ASSERT_EQ(gear[0].notes.size(), 1u);
  EXPECT_EQ(gear[0].notes[0].message, "did you mean 'high'?");
  EXPECT_THAT(render_plain(gear), testing::StartsWith("flow.zrt:1:1: error: Unknown thinking gear 'hgih'"));
  // Wide characters take two cells before the caret; tabs stop every four columns.
  EXPECT_THAT(pretty("漢字\t#:x# { }"), testing::HasSubstr(" 1 | 漢字  #:x# { }\n   |       ^"));
}

TEST(ZrtDiagnostics, CodesAndEndOfInputNotes) {
  const std::vector<std::tuple<std::string, std::string, Strings>> cases = {
      {"#a#(p)(q) { }", "ZRT2009", {"reached end of input at line 1"}},
      {"#a# {\n x", "ZRT2010", {"reached end of input at line 2"}},
      {"x ```", "ZRT1001", {"reached end of input at line 1"}},
      {"#a# {", "ZRT2010", {"reached end of input at line 1"}},
      {"#x", "ZRT2006", {}},
      {repeat("#a# { ", 70), "ZRT2000", {}},
  };
  for (const auto& [source, code, notes] : cases) {
    const Diagnostics found = of(source);
    ASSERT_EQ(found.size(), 1u) << source;
    EXPECT_EQ(found[0].code, code) << source;
    Strings got;
    for (const Note& note : found[0].notes) got.push_back(note.message);
    EXPECT_EQ(got, notes) << source;
  }
}

TEST(ZrtDiagnostics, MessagesAreOneLine) {
  // The agent's name contains a real line break, which has to come out as a backslash and an n, or
  // the message would spread over two lines.
  const Diagnostics found = of("#a\nb#(p)(q) { }");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found[0].message, testing::StartsWith("Agent \"a\\nb\" must be followed by {"));
}

TEST(ZrtDiagnostics, ValidationMessagesGetCodesPlacesAndNotes) {
  // One source holds three kinds of bad reference: a misspelt output of a declared agent, a
  // misspelt agent, and a parallel agent reading its sibling. The sibling does declare y, so the
  // third is refused for where it is read and not for a missing name.
  const Diagnostics found =
      of("#plan# [out(file)] { }\n#w# [in(x = #plan.fiel)] { }\n#v# [in(y = #plam.file)] { }\n"
         "#lead# { // #a# [in(z = #b.y)] { } #b# [out(y)] { } // }");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].code, "ZRT3006");
  EXPECT_EQ(found[0].message, "agent '#w': input references undeclared output #plan.fiel.");
  EXPECT_EQ(found[0].locus.line, 2);
  // The column is that of the reference: in "#w# [in(x = #plan.fiel)]" the # before plan is the
  // thirteenth character.
  EXPECT_EQ(found[0].locus.column, 13);
  EXPECT_EQ(found[0].notes[0].message, "'fiel' is not one of '#plan#'s declared outputs; did you mean 'file'?");
  EXPECT_EQ(found[1].code, "ZRT3005");
  EXPECT_EQ(found[1].notes[0].message, "'#plam#' is not declared in this workflow; did you mean '#plan#'?");
  EXPECT_EQ(found[2].code, "ZRT3007");
  EXPECT_EQ(found[2].message,
            "parallel agent '#a': parallel agents cannot read sibling output #b.y; use agent_send/agent_receive during "
            "the block, or read outputs after the block.");

  const Diagnostics twice = of("#a# { }\n#a# { }\n  (p.md)#a# { }");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].code, "ZRT3002");
  EXPECT_EQ(twice[0].locus.line, 2);
  ASSERT_EQ(twice[0].notes.size(), 1u);
  EXPECT_EQ(twice[0].notes[0].message, "first declared here");
  EXPECT_EQ(twice[0].notes[0].locus->line, 1);
  EXPECT_EQ(to_jsonable(twice)[0]["notes"][0]["locus"]["byteOffset"].as_int(), 0);

  const Diagnostics relative = of("```\n#a#(/x) { }\n```\n#a#(/x) { }");
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0].code, "ZRT3010");
  EXPECT_EQ(relative[0].locus.line, 4);  // the commented-out copy does not count
}

TEST(ZrnDiagnostics, ClassifiedAndPlacedByTheirWording) {
  // The declared nodes are the candidates for suggestions, which is how #y# leads to #yy# below.
  const std::vector<ZrnNodeOutputs> nodes = {{"x", {"verdict"}}, {"yy", {"score"}}};
  const std::string source = "(a.zrt)#x#\n(b.zrt)#yy#\n#x# -> #yy#\n";
  const Diagnostics found =
      zrn_sema_diagnostics("g.zrn", source,
                           {"#x#: input references undeclared node #y.", "Edge to #z# references an undeclared node.",
                            "#yy# declares { join: \"all\" } but no fan-out (=>) converges on it.",
                            "Edge #x# -> #yy# condition references \"scor\", but #x# does not declare it in out(...)."},
                           false, nodes);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].code, "ZRN3013");
  EXPECT_EQ(found[0].message, "node '#x': input references undeclared node #y.");
  EXPECT_EQ(found[0].notes[0].message, "'#y#' is not a declared node; did you mean '#yy#'?");
  EXPECT_EQ(found[0].locus.line, 1);
  EXPECT_EQ(found[1].code, "ZRN3010");
  // Nothing in the source mentions #z#, so the diagnostic stays without a place instead of
  // pointing at a wrong line.
  EXPECT_FALSE(found[1].locus.located());
  EXPECT_EQ(found[2].code, "ZRN3031");
  EXPECT_EQ(found[3].code, "ZRN3017");
  EXPECT_EQ(found[3].locus.line, 3);
  // With the flag set to true the result has no place, even though #x# is declared in this source.
  const Diagnostics included =
      zrn_sema_diagnostics("g.zrn", source, {"#x#: retry policy must be a non-negative integer."}, true, nodes);
  EXPECT_EQ(included[0].code, "ZRN3004");
  EXPECT_FALSE(included[0].locus.located());
  // The source has six characters, so index 6 lies just past its end and brings the end-of-input
  // note.
  EXPECT_EQ(zrn_parse_diagnostic("g.zrn", "@graph", "@graph must be followed by [in(...), out(...)] at 6", 6)
                .notes[0]
                .message,
            "reached end of input at line 1");
  EXPECT_EQ(zrn_include_diagnostics("g.zrn", {"@include nesting deeper than 10 levels (from \"g.zrn\")."})[0].code,
            "ZRN4000");
}

}  // namespace
}  // namespace qorvane::workflow
