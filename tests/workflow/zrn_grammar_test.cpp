/*
 * Follows graph text through the stages it passes: parse turns it into a Json array of statements,
 * resolve_includes splices in other sources, validate reports mistakes in a statement list, and
 * the condition functions read and decide the on: text of an edge. Syntax errors are thrown as
 * ZrnParseError with an offset, whereas validation and include problems come back as lists.
 * Expected values are mostly whole strings or whole lists, so the order of keys and of messages is
 * part of what is held fixed.
 */
#include <gmock/gmock.h>

#include "support/sandbox.hpp"
#include "workflow/zrn/condition.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::zrn {
namespace {

std::string parsed(std::string_view source) { return parse(source).compact(); }

// Other exception types pass through and fail the test, and the marker returned at the end makes a
// source that should have failed show up in the comparison.
std::string error_of(std::string_view source) {
  try {
    parse(source);
  } catch (const ZrnParseError& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(ZrnParse, NodesEdgesAndBlocks) {
  EXPECT_EQ(parsed("  ```a comment``` \n"), "[]");
  EXPECT_EQ(parse("(a.zrt) #a#"), parse("(a.zrt)#a#"));
  // An arrow behind a bound node makes no edge; the result is two nodes. Edges start from a bare
  // #name#.
  EXPECT_EQ(parsed("(a.zrt)#a# -> (b.zrt)#b#"), R"j([{"type":"node","id":"a","file":"a.zrt","manual":false},)j"
                                                R"j({"type":"node","id":"b","file":"b.zrt","manual":false}])j");
  // Keys in an edge block are read without regard to case, a maxLoops of 0 becomes null, as if no
  // bound were given, and fanout appears just on the => edge.
  EXPECT_EQ(parsed("#a# -> #b#\n#b# => { On: \"PASS\", maxLoops: 0 } #c#"),
            R"j([{"type":"edge","from":"a","to":"b","on":null,"maxLoops":null},)j"
            R"j({"type":"edge","from":"b","to":"c","on":"PASS","maxLoops":null,"fanout":true}])j");
  EXPECT_EQ(parse("#a# -> { on: FAIL, maxLoops: 3 } #b#")[0]["maxLoops"], Json(3));
  EXPECT_EQ(parse("#a# -> { on: 'x == \"1\"' } #b#")[0]["on"], Json("x == \"1\""));
  // A default is kept as text, so 3 comes out as a string. One that is a reference to another
  // node's output fills source as well, as p shows.
  EXPECT_EQ(parsed("!( review.zrt )#write report# [in(x: string, n? = 3, p = #plan.p#)] { retry: 1 }"),
            R"j([{"type":"node","id":"write report","file":"review.zrt","manual":true,"io":{"in":[)j"
            R"j({"name":"x","type":"string","optional":false,"default":null,"source":null},)j"
            R"j({"name":"n","type":null,"optional":true,"default":"3","source":null},)j"
            R"j({"name":"p","type":null,"optional":false,"default":"#plan.p#","source":"#plan.p#"}],"out":[]},)j"
            R"j("policy":{"retry":1}}])j");
  EXPECT_EQ(parsed("(tool:fetch)#f#"),
            R"j([{"type":"node","id":"f","file":"tool:fetch","manual":false,"tool":"fetch"}])j");
  EXPECT_FALSE(parse("(tool:fs.read)#r#")[0].has("tool"));
  EXPECT_EQ(parsed("(Schedule) { days: [\"Mon\", 'Fri', ], start: \"09:00\" }"),
            R"j([{"type":"schedule","days":["Mon","Fri"],"start":"09:00","deadline":null,"tz":null}])j");
  EXPECT_EQ(parsed("@graph [out(r), in(topic)] @include 'lib/x.zrn'"),
            R"j([{"type":"graph","io":{"in":[{"name":"topic","type":null,"optional":false,"default":null,)j"
            R"j("source":null}],"out":[{"name":"r","type":null,"optional":false,"default":null,"source":null}]}},)j"
            R"j({"type":"include","path":"lib/x.zrn"}])j");
}

TEST(ZrnParse, Policies) {
  // A dash stands for a node that has no policy key at all, which is what is left when no setting
  // in the block is usable.
  const auto policy = [](std::string_view block) {
    const Json node = parse(fmt::format("(a.zrt)#a# {}", block))[0];
    return node.has("policy") ? node["policy"].compact() : "-";
  };
  // Time and join values count when quoted; bare ones are dropped without an error. A retry of 0
  // is kept but -1 is not, and an empty timeout is dropped, while an empty tools list stays,
  // because validate has to see it to reject it.
  EXPECT_EQ(policy("{ timeout: 10m }"), "-");
  EXPECT_EQ(policy("{ timeout: \"10m\", retry: 0 }"), R"({"retry":0,"timeout":"10m"})");
  EXPECT_EQ(policy("{ join: all }"), "-");
  EXPECT_EQ(policy("{ join: \"all\", cache: '1h', retry: -1 }"), R"({"cache":"1h","join":"all"})");
  EXPECT_EQ(policy("{ tools: [] }"), R"({"tools":[]})");
  EXPECT_EQ(policy("{ tools: [\"fs.read\", 'fs.*', ] }"), R"({"tools":["fs.read","fs.*"]})");
  EXPECT_EQ(policy("{ timeout: \"\" }"), "-");
}

TEST(ZrnParse, ErrorsAndTheirPlaces) {
  // Offsets count from 0. In the first row the second arrow does not continue the chain: #c# is
  // read as the start of a new edge, and 17 is the end of the text, where its arrow is due. In the
  // fourth row offset 24 is the opening bracket, since in and out have to come before the policy
  // block. The last row shows that a token starting with a two-byte letter is quoted whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"#a# -> #b# -> #c#", "Expected -> or => after #c# (a bare #name# must start an edge: #from# -> #to#) at 17"},
      {"# #", "Empty name at 0"},
      {"#a# -> #b", "Unclosed name, expected # at 0"},
      {"(a.zrt)#a# { retry: 1 } [in(x)]", "Unexpected token \"[in(x)]\" at 24"},
      {"!(tool:fetch)#f#", "A manual node must bind a .zrt file, not a tool at 0"},
      {"! #x#", "A manual node must be !(file.zrt)#name# at 0"},
      {"()#x#", "Empty file binding — use (file.zrt)#name# at 2"},
      {"(setup) { x }", "Unknown block \"(setup)\" — only (schedule) { ... } is recognised at 8"},
      {"(a.zrt) x", "Expected #name# or { after (a.zrt) at 8"},
      {"(a.zrt #a#", "Unclosed (, expected ) at 0"},
      {"```open", "Unclosed comment block, expected ``` at 3"},
      {"@graph x", "@graph must be followed by [in(...), out(...)] at 7"},
      {"@include x", "@include must be followed by a quoted path, e.g. @include \"contracts.zrn\" at 9"},
      {"@include \"x", "Unterminated @include path at 10"},
      {"#a# -> x", "Expected target #name# after -> in edge from #a# at 7"},
      {"#a# -> { on: x #b#", "Unclosed {, expected } at 7"},
      {"(a.zrt)#a# [in(x)", "Unclosed [, expected ] at 11"},
      {"!(a.zrt) x", "Expected \"#\" at 9"},
      {"übung", "Unexpected token \"übung\" at 0"},
  };
  for (const auto& [source, error] : cases) EXPECT_EQ(error_of(source), error) << source;
}

Strings validated(std::string_view source) { return validate(parse(source)); }

TEST(ZrnValidate, GraphShapes) {
  EXPECT_THAT(validate(Json::array()), testing::IsEmpty());
  // This graph has no exit, which brings a message of its own, so the check is just that neither
  // loop message is there.
  EXPECT_THAT(validated("(a.zrt)#a# #a# -> { maxLoops: 2 } #a#"),
              testing::Not(testing::Contains(
                  testing::AnyOf(testing::HasSubstr("Self-loop"), testing::HasSubstr("no bounded edge")))));
  EXPECT_THAT(validated("(s.zrt)#s# (a.zrt)#a# #s# -> #a# #a# -> #a#"),
              testing::ElementsAre("Self-loop #a# -> #a# requires maxLoops to bound the loop.",
                                   "No end node — every node has an outgoing edge (cycle with no exit point)."));
  const std::string loop = "(s.zrt)#s# (a.zrt)#a# (b.zrt)#b# (e.zrt)#e# #s# -> #a# #a# -> #b# ";
  // The way back from #b# has no bound and both of its edges lack a condition, which gives two
  // separate messages; the next check cures both with maxLoops on the way back and on: on both
  // edges.
  EXPECT_THAT(validated(loop + "#b# -> #a# #b# -> #e#"),
              testing::ElementsAre("Graph has a cycle with no bounded edge — add maxLoops to a loop-back edge so the "
                                   "loop terminates.",
                                   "Node #b# has 2 outgoing edges (a branch); every branch edge must carry a condition "
                                   "(on:), but 2 are unconditional."));
  EXPECT_THAT(validated(loop + "#b# -> { on: FAIL, maxLoops: 2 } #a# #b# -> { on: PASS } #e#"), testing::IsEmpty());
  // #a# is left out of the start nodes: its incoming edge counts even though #x# is not declared.
  EXPECT_THAT(validated("(a.zrt)#a# (b.zrt)#b# (c.zrt)#c# #x# -> #a#"),
              testing::ElementsAre("Edge from #x# references an undeclared node.",
                                   "Multiple start nodes (#b#, #c#) — ZRN runs a single entry point. Connect them "
                                   "into one chain, or split into separate flowcharts."));
}

TEST(ZrnValidate, FanOutsAndJoins) {
  const std::string fan = "(p.zrt)#p# (x.zrt)#x# (y.zrt)#y# #p# => #x# #p# => #y# #x# -> #j# #y# -> #j# ";
  EXPECT_THAT(validated(fan + "(j.zrt)#j# { join: \"all\" }"), testing::IsEmpty());
  EXPECT_THAT(validated(fan + "(j.zrt)#j#"),
              testing::ElementsAre("#p# fans out but its branches do not converge on one join node. Every branch must "
                                   "reach the same node declaring { join: \"all\" }."));
  // A join with the wrong policy is reported by itself, without the message about branches that do
  // not converge.
  EXPECT_THAT(validated(fan + "(j.zrt)#j# { join: \"any\" }"),
              testing::ElementsAre("#j#: join policy must be \"all\" (got \"any\")."));
  EXPECT_THAT(validated("(p.zrt)#p# (x.zrt)#x# (y.zrt)#y# #p# => #x# #p# -> #y#"),
              testing::Contains("#p# mixes -> and => edges. A node either routes to one target (->) or fans out to "
                                "all of them (=>), not both."));
  // Two fan-outs in series: the first one's branches reach two joins, so neither is its join.
  EXPECT_THAT(validated(fan + "(j.zrt)#j# { join: \"all\" } #j# => #u# #j# => #v# (u.zrt)#u# (v.zrt)#v# #u# -> #k# "
                              "#v# -> #k# (k.zrt)#k# { join: \"all\" }"),
              testing::Contains(testing::HasSubstr("#p# fans out but its branches do not converge")));
}

TEST(ZrnValidate, NodesAndReferences) {
  EXPECT_THAT(
      validated("(a.zrt)#a# [in(1x, y, y)] { tools: [] } (tool:t)#b# { tools: [fs.read] } #a# -> #b# (a.zrt)#a#"),
      testing::ElementsAre("#a#: invalid in parameter name \"1x\".", "#a#: duplicate in parameter \"y\".",
                           "#a#: tools: [] would leave the node with nothing to call. Omit the key to inherit the "
                           "full set.",
                           "#b#: tools: applies to the agents in a .zrt node; a tool node calls t and nothing else.",
                           "Duplicate node id \"#a#\" — node ids must be unique."));
  // #planner# and #w# both hang on #s#, so the graph has no path from one to the other and the
  // value could not be there in time.
  EXPECT_THAT(validated("(p.zrt)#planner# [out(plan)] (w.zrt)#w# [in(plan = #planner.plan#)] (s.zrt)#s# #s# -> #w# "
                        "#s# -> { on: X } #planner#"),
              testing::Contains("#w#: input references #planner.plan, but #planner# cannot execute before #w# (no "
                                "path #planner# -> ... -> #w#)."));
  // y is declared in out(...) and still refused without [-1], while q fails although it has [-1],
  // because it is not declared.
  EXPECT_THAT(validated("(a.zrt)#a# [in(x = #a.y#, z = #a.q[-1]#, u = #nope.v#), out(y)]"),
              testing::ElementsAre("#a#: input references its own current output #a.y - use #a.y[-1] to read the "
                                   "previous iteration.",
                                   "#a#: input references undeclared previous output #a.q[-1].",
                                   "#a#: input references undeclared node #nope."));
  // A bare field belongs to the node the edge leaves, whereas exists() names its node itself.
  EXPECT_THAT(validated("(a.zrt)#a# [out(score)] (b.zrt)#b# #a# -> { on: \"grade >= 3 and exists(#b.f#)\" } #b#"),
              testing::ElementsAre("Edge #a# -> #b# condition references \"grade\", but #a# does not declare it in "
                                   "out(...).",
                                   "Edge #a# -> #b# exists() references undeclared output #b.f#."));
  EXPECT_THAT(validated("(a.zrt)#a# (b.zrt)#b# #a# -> { on: \"PASS and\" } #b#"),
              testing::ElementsAre(testing::StartsWith("Edge #a# -> #b# condition \"PASS and\" is not valid.")));
}

TEST(ZrnIncludes, SplicesOnceAndReportsCycles) {
  // main.zrn reaches lib/common.zrn through x and y, but its node is spliced once, so c, x and y
  // make three statements. The path ../bad.zrn is taken from lib/, the directory of the including
  // source, and the repeated gone.zrn gives one error.
  std::map<std::string, std::string> files = {
      {"a.zrn", "@include \"a.zrn\""},
      {"main.zrn", "@include 'x.zrn' @include 'y.zrn' @include 'gone.zrn' @include 'gone.zrn'"},
      {"x.zrn", "@include 'lib/common.zrn' (x.zrt)#x#"},
      {"y.zrn", "@include 'lib/common.zrn' (y.zrt)#y#"},
      {"lib/common.zrn", "(c.zrt)#c# @include '../bad.zrn'"},
      {"bad.zrn", "#"},
  };
  const IncludeReader read = [&](const std::string& path) -> std::optional<std::string> {
    if (!files.contains(path)) return std::nullopt;
    return files[path];
  };
  const auto resolve = [&](const std::string& path) { return resolve_includes(parse(files[path]), path, read); };
  EXPECT_THAT(resolve("a.zrn").errors, testing::ElementsAre("@include cycle: a.zrn -> a.zrn."));
  const Resolved main = resolve("main.zrn");
  EXPECT_EQ(main.statements.size(), 3);
  EXPECT_THAT(main.errors, testing::ElementsAre("@include \"bad.zrn\" failed to parse: Unclosed name, expected # at 0",
                                                "@include \"gone.zrn\" not found (included from \"main.zrn\")."));
  // Leading .. steps stay on a relative path, where nothing is known above it; on an absolute one
  // they stop at the root.
  EXPECT_EQ(normalise_path("../../x.zrn"), "../../x.zrn");
  EXPECT_EQ(normalise_path("/w/../../x.zrn"), "/x.zrn");
  EXPECT_THAT(include_targets(parse("@include '../lib/x.zrn' @include \"../lib/x.zrn\""), "flows/main.zrn"),
              testing::ElementsAre("lib/x.zrn"));
  files["deep0.zrn"] = "@include 'deep1.zrn'";
  // deep0 is the root and deep1 to deep10 are the ten levels allowed; the include of deep11 inside
  // deep10 would be the eleventh.
  for (int i = 1; i <= 10; ++i) files[fmt::format("deep{}.zrn", i)] = fmt::format("@include 'deep{}.zrn'", i + 1);
  files["deep11.zrn"] = "(z.zrt)#z#";
  EXPECT_THAT(resolve("deep0.zrn").errors,
              testing::ElementsAre("@include nesting deeper than 10 levels (from \"deep10.zrn\")."));
}

TEST(ZrnCondition, Grammar) {
  const auto tree = [](std::string_view on) { return parse_condition(Json(on)).compact(); };
  // not binds tighter than and, which binds tighter than or; && means the same as and. Values stay
  // text in the tree, single quotes included, so turning them into numbers is left to the
  // evaluation.
  EXPECT_EQ(tree("not PASS and score >= 3"),
            R"j({"kind":"and","items":[{"kind":"not","item":{"kind":"verdict","value":"PASS"}},)j"
            R"j({"kind":"cmp","field":"score","op":">=","value":"3"}]})j");
  EXPECT_EQ(tree("PASS or FAIL && x == 1"),
            R"j({"kind":"or","items":[{"kind":"verdict","value":"PASS"},{"kind":"and","items":[)j"
            R"j({"kind":"verdict","value":"FAIL"},{"kind":"cmp","field":"x","op":"==","value":"1"}]}]})j");
  EXPECT_EQ(tree("s in [ A, 'b' ]"), R"j({"kind":"in","field":"s","values":["A","'b'"]})j");
  EXPECT_EQ(tree("EXISTS(\"out/a.txt\")"), R"j({"kind":"exists","path":"out/a.txt"})j");
  // A null tree means the text is outside the grammar, which alone is no error. EXISTS in capitals
  // is accepted above, but IN is not.
  for (const std::string_view bad : {"(PASS", "PASS and", "and", "exists()", "a = 1", "status IN [A]", "'\"PASS\"'"}) {
    EXPECT_EQ(tree(bad), "null") << bad;
  }
  // Broken uses of the grammar are refused here, whereas the next list lets free text such as
  // needs review through, to be compared with the verdict later.
  for (const std::string_view error : {"(PASS", "PASS and", "and", "exists()"}) {
    EXPECT_FALSE(check_condition(Json(error))) << error;
  }
  for (const std::string_view legacy : {"a = 1", "needs review", "PASS"}) {
    EXPECT_TRUE(check_condition(Json(legacy))) << legacy;
  }
  EXPECT_THAT(condition_fields(parse_condition(Json("a > 1 or (b in [x] and not a == 2)"))),
              testing::ElementsAre("a", "b"));
  EXPECT_EQ(legacy_condition_field(Json("status == needs work")), "status");
  EXPECT_EQ(legacy_condition_field(Json("status in [a")), "status");
  EXPECT_EQ(legacy_condition_field(Json("needs review")), std::nullopt);
}

TEST(ZrnCondition, Evaluation) {
  const auto fires = [](std::string_view on, const Json& outputs, std::string verdict = "PASS") {
    return edge_matches(Json::object({{"on", on}}), verdict, outputs, {});
  };
  const Json none = Json::object();
  EXPECT_TRUE(fires("", none));
  EXPECT_TRUE(fires("pass", none));
  EXPECT_FALSE(fires("'\"PASS\"'", none));
  // Numbers are compared as numbers: as text, 10 would sort before 3. When the output is not a
  // number the comparison falls back to text, where abc comes after 3.
  EXPECT_TRUE(fires("score >= 3", Json::object({{"score", 10}})));
  EXPECT_TRUE(fires("score >= 3", Json::object({{"score", "abc"}})));
  // A missing output fails an ordering, satisfies != and equals none.
  EXPECT_FALSE(fires("score > 3", none));
  EXPECT_TRUE(fires("score != 3", none));
  EXPECT_TRUE(fires("score == none", none));
  EXPECT_TRUE(fires("status in [A, B]", Json::object({{"status", "a"}})));
  EXPECT_FALSE(fires("status IN [A, B]", Json::object({{"status", "a"}})));
  EXPECT_TRUE(fires("x == 3.50", Json::object({{"x", 3.5}})));
  EXPECT_FALSE(fires("x == 3.50", Json::object({{"x", "3.50"}})));
  // Text outside the grammar is matched whole against the verdict, ignoring case, unless it has
  // the form field == value, which is then looked up in the outputs.
  EXPECT_TRUE(fires("a = 1", none, "A = 1"));
  EXPECT_TRUE(fires("needs review", none, "NEEDS REVIEW"));
  EXPECT_TRUE(fires("status == needs work", Json::object({{"status", "Needs Work"}})));
  EXPECT_TRUE(fires("ok == true", Json::object({{"ok", true}})));
}

TEST(ZrnCondition, PathTests) {
  test::put_file("out/r.txt", "x");
  test::put_file("out/empty.txt", "");
  // #build.report# leads to out/r.txt, and $input.name gives r, with the name ending at the dot,
  // so the second path is out/r.txt too.
  const EdgeContext context{.inputs = Json::object({{"name", "r"}}),
                            .node_outputs = Json::object({{"build", Json::object({{"report", "out/r.txt"}})}})};
  const auto fires = [&](std::string_view on) {
    return edge_matches(Json::object({{"on", on}}), "PASS", Json::object(), context);
  };
  EXPECT_TRUE(fires("exists(#build.report#)"));
  EXPECT_TRUE(fires("exists(\"out/$input.name.txt\")"));
  // An unknown output makes the condition false and raises nothing.
  EXPECT_FALSE(fires("exists(#build.other#)"));
  EXPECT_FALSE(fires("exists(\"out/none.txt\")"));
}

}  // namespace
}  // namespace qorvane::workflow::zrn
