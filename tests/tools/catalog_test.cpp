/*
 * Checks how registered tools become what a model is offered: their wire names and descriptions,
 * the size of the offer, and the tools that a query brings in. Tests register small tools in the
 * shared registry through add_tool and compare the rendered result with exact values. A wire name
 * can depend on the other tools registered, so the order of add_tool calls and checks matters.
 */
#include "base/data.hpp"
#include "base/regex.hpp"
#include "file_tools_fixture.hpp"
#include "tools/catalog/query_terms.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::tools {
namespace {

void add_tool(std::string name, std::string description = {}, std::string source = runtime::builtin_source) {
  ASSERT_TRUE(runtime::get_registry().register_tool({.name = std::move(name),
                                                     .description = std::move(description),
                                                     .invoke = [](const Json&, runtime::ToolCtx&) { return Json(); },
                                                     .source = std::move(source)}));
}

/// The forms that strict providers refuse: a list of types, an array without items, an undeclared required key.
void expect_portable(const Json& schema, const std::string& where) {
  EXPECT_FALSE(schema["type"].is_array()) << where;
  // Both directions are tested: an array must describe its items, and a schema of another type
  // must not carry items.
  EXPECT_EQ(schema["type"] == "array", schema.has("items")) << where;
  for (const std::string& key : schema["required"].strings()) EXPECT_TRUE(schema["properties"].has(key)) << where;
  // The path grows on the way down, so a fault in the items of property "edits" of tool "t" is
  // reported as "t.edits[]".
  for (const auto& [key, rule] : schema["properties"].members()) expect_portable(rule, where + "." + key);
  for (const Json& branch : schema["anyOf"].items()) expect_portable(branch, where);
  if (schema.has("items")) expect_portable(schema["items"], where + "[]");
}

TEST(Records, EveryFamilyKeepsTheConventions) {
  const Regex valid_name(R"([a-z_]+(\.[a-z_]+)*)");
  std::set<std::string> names;
  for (const Path& family : list_dir(data_path("tools"))) {
    const Json records = Json::parse(read_bytes(family));
    for (const Json& record : records.items()) {
      const std::string& name = record["name"].str();
      // The set outlives the loop over the families, so insert also fails for a name that an
      // earlier file has used.
      EXPECT_TRUE(valid_name.full_match(name) && names.insert(name).second) << name;
      EXPECT_FALSE(is_blank(record["description"].str())) << name;
      EXPECT_TRUE(record["schema"]["type"] == "object" && record["schema"]["properties"].is_object()) << name;
      expect_portable(record["schema"], name);
    }
  }
  for (const Json& entry : data_json("agent_tools/catalog.json")["tools"].items()) {
    EXPECT_TRUE(names.contains(entry["aliases"]["qorvane_cli"].str())) << entry;
  }
}

TEST(Wire, NamesAreUniqueAndIndependentOfWhatIsShown) {
  for (const char* name : {"fs.read", "a.b"}) add_tool(name);
  EXPECT_EQ(to_openai_tools(false)->internal_of, (NameMap{{"a_b", "a.b"}, {"fs_read", "fs.read"}}));

  // This tool's own name is already the wire name of a.b, so a.b keeps a_b and the newcomer is
  // sent as a_b_2.
  add_tool("a_b", " Use fs.read. " + repeat("é", 2000));
  EXPECT_EQ(to_openai_tools(true)->internal_of, (NameMap{{"a_b", "a.b"}, {"a_b_2", "a_b"}, {"read", "fs.read"}}));
  // The filter takes internal names and limits the schemas, while internal_of still covers the
  // tools left out. The suffix therefore stays a_b_2 even when a.b is not shown.
  const auto offer = to_openai_tools(true, std::set<std::string>{"a_b"});
  ASSERT_EQ(offer->schemas.size(), 1);
  const Json& function = offer->schemas[0]["function"];
  EXPECT_EQ(function["name"], "a_b_2");
  // The text is trimmed, its mention of fs.read is rewritten, and the result is cut to 1024
  // characters: 10 for "Use read. ", 1011 for the é and 3 for the dots. Bytes would give another
  // cut, as é takes two in UTF-8.
  EXPECT_EQ(function["description"], "Use read. " + repeat("é", 1011) + "...");
  EXPECT_EQ(function["parameters"].compact(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(offer->internal_of.at("read"), "fs.read");  // a call of a tool not shown is judged as that tool
  EXPECT_EQ(wire_name("gone.tool", true), "gone_tool");
  // Replacement goes byte by byte: "|", ">" and the two bytes of é give the four underscores at
  // the end.
  EXPECT_EQ(wire_name("write<|channel|>é", true), "write__channel____");
}

TEST(Wire, TheWholeOfferIsSizedWithoutBuildingIt) {
  // Quotes, line ends and tabs are escaped in JSON and take two characters there, so the count has
  // to include the escapes to equal the dumped text.
  add_tool("fs.read", "Reads \"a\" file.\n");
  add_tool("a.b", " Use fs.read. " + repeat("é", 2000));
  ASSERT_TRUE(runtime::get_registry().register_tool(
      {.name = "t.schema",
       .description = "Takes\tone: ✓",
       .schema = Json::object({{"type", "object"}, {"properties", Json::object({{"x", Json::object()}})}}),
       .invoke = [](const Json&, runtime::ToolCtx&) { return Json(); },
       .source = runtime::builtin_source}));
  for (const bool unified : {false, true}) {
    const int64_t counted = offered_chars(unified);
    EXPECT_EQ(counted, static_cast<int64_t>(char_count(to_openai_tools(unified)->schemas.dump()))) << unified;
    EXPECT_EQ(offered_chars(unified), counted);
  }
}

TEST(Wire, WhatIsRenderedAheadIsWhatARequestShowsAndItsJudgementHoldsForItsEditionAlone) {
  add_tool("fs.read", "Reads a file; see a.b.");
  add_tool("a.b", " Use fs.read. " + repeat("é", 2000));
  const auto judging = [](std::vector<std::optional<uint64_t>> verdicts) {
    // The position sits behind a shared_ptr so that copies of the callback advance the same
    // counter; the modulo starts the list again when there are more tools than verdicts.
    return [verdicts, seen = std::make_shared<size_t>(0)](const Json&, const std::string&) {
      return verdicts.at((*seen)++ % verdicts.size());
    };
  };
  Json entries = Json::array();
  const uint64_t edition = render_each_ahead(true, [&](const Json& entry, const std::string& tool) {
    entries.push_back(entry);
    EXPECT_EQ(entry["function"]["name"], wire_name(tool, true));
    return std::optional<uint64_t>(7);
  });
  EXPECT_EQ(entries, to_openai_tools(true)->schemas) << "rendered as a request renders them";
  const auto shown = to_openai_tools(true, std::set<std::string>{"a.b"});
  EXPECT_EQ(shown->edition, edition);
  // Only a.b is shown here, yet the verdict applies, because all entries of this edition were
  // given the same 7.
  EXPECT_EQ(judged_free_of_credentials(true, *shown), 7);
  EXPECT_EQ(judged_free_of_credentials(false, *to_openai_tools(false)), std::nullopt) << "judged in one style only";

  add_tool("t.new", "Another.");
  EXPECT_EQ(judged_free_of_credentials(true, *to_openai_tools(true, std::set<std::string>{"a.b"})), std::nullopt);
  EXPECT_NE(render_each_ahead(true, judging({9})), edition);
  EXPECT_EQ(judged_free_of_credentials(true, *to_openai_tools(true, std::set<std::string>{"t.new"})), 9);
  EXPECT_EQ(judged_free_of_credentials(true, *shown), std::nullopt) << "rendered from the edition before";
  // An entry that holds one, or a look at the stores that changed between two entries, judges nothing.
  for (const auto& verdicts : {std::vector<std::optional<uint64_t>>{9, std::nullopt, 9}, {9, 10, 10}}) {
    // Three tools are registered by now, so each list of verdicts is used exactly once per
    // rendering.
    render_each_ahead(true, judging(verdicts));
    EXPECT_EQ(judged_free_of_credentials(true, *to_openai_tools(true)), std::nullopt);
  }
}

TEST(Wire, LongNamesAreCutToWhatProvidersAccept) {
  const std::string stem = repeat("x", 62);
  // Both names exceed 64 characters. The first is cut to the 62 x plus "_f"; the second would be
  // cut to the same text, so "_2" takes the place of its end and the length is again 64.
  for (const char* end : {".first", ".fourth"}) add_tool(stem + end);
  EXPECT_EQ(to_openai_tools(true)->internal_of,
            (NameMap{{stem + "_f", stem + ".first"}, {stem + "_2", stem + ".fourth"}}));
}

TEST(Wire, OnlyWholeMentionsAreRewritten) {
  const NameMap wire_of{{"fs.read", "read"}, {"mcp.a.get-sum", "mcp_a_get-sum"}, {"mcp.a.get", "mcp_a_get"}};
  EXPECT_EQ(rewrite_tool_refs("(fs.read/fs.read) mcp.a.get-sum, re-fs.read-ing fs.read.", wire_of),
            "(read/read) mcp_a_get-sum, re-read-ing read.");
  // In each case the name touches a letter or a dot that continues it; é and 文 count as letters
  // too, so the text stays as it is.
  const std::string others = "xfs.read .fs.read fs.readlink fs.read.x éfs.read fs.read文";
  EXPECT_EQ(rewrite_tool_refs(others, wire_of), others);
  EXPECT_EQ(rewrite_tool_refs("think, then rethink", {{"think", "ponder"}, {"fs.read", "read"}}),
            "ponder, then rethink");
}

class Routing : public FileTools {
 protected:
  Routing() {
    register_discovery_tools();
    for (const char* name : {"browser.open", "app.start", "web.crawl"}) add_tool(name);
    add_tool("mcp.lab.mix", "Mixes 颜料 for a screenshot", "mcp:lab");
  }

  static std::string beyond_core(std::set<std::string> names) {
    // Without the core tools, what remains is what the query brought in, joined in name order
    // because std::set is sorted.
    std::erase_if(names, [](const std::string& name) { return core_tools().contains(name); });
    return join(names, " ");
  }
};

TEST_F(Routing, WordsOfTheTaskBringInTheirFamilies) {
  // A Latin word must match whole but in any case: "Page" counts, "homepage" and "pages" do not.
  // Chinese is written without spaces, so a known word is also found inside a longer run, as 颜料 is
  // in 买颜料.
  const std::pair<const char*, const char*> cases[] = {
      {"hello", ""},
      {"homepage pages", ""},
      {"Page", "browser.open"},
      {"/app", "app.start"},
      {"搜索最新新闻", "web.crawl"},
      {"erase", "fs.delete"},
      {"买颜料", "mcp.lab.mix"},
  };
  for (const auto& [query, names] : cases) EXPECT_EQ(beyond_core(select_tool_names(query)), names) << query;
  EXPECT_TRUE(select_tool_names("hello").contains("fs.read"));

  add_tool("skill.x.run", "", "skill:x");
  for (int n = 0; n < 10; ++n) add_tool(fmt::format("z{}", n), "hello");
  // Ten z tools match equally, but eight are taken and z0 and z1 drop out. The skill's tool comes
  // in without a matching word.
  EXPECT_EQ(beyond_core(select_tool_names("hello")), "skill.x.run z2 z3 z4 z5 z6 z7 z8 z9");
}

TEST_F(Routing, AWordCountsOnceHoweverOftenAToolSaysIt) {
  // Saying hello three times still counts as one matched word, so echo.many ranks behind the two
  // tools that have both words.
  add_tool("echo.many", "Hello hello HELLO");
  add_tool("echo.pair", "hello, world");
  add_tool("echo.far", "Bonjour 世界 hello world");
  EXPECT_THAT(discover_tool_names("hello world", 3), ElementsAre("echo.far", "echo.pair", "echo.many"));
}

TEST(QueryTerms, WordsAreRunsOfTwoOrMoreLettersDigitsDashesAndUnderscores) {
  const Regex word("[a-z0-9_-]{2,}");
  for (const char* text : {"Run fs.read-tool on FILE_2, a b c!", "--x_ 9 é résumé naïve-ly", "", "tail:\tÅb12 -"}) {
    const Strings words = word.find_texts(normalize_query(text));
    EXPECT_EQ(lexical_terms(text), Terms(words.begin(), words.end())) << text;
  }
}

TEST_F(Routing, WhatASearchFindsStaysVisible) {
  EXPECT_EQ(call("tool.search", {{"query", " "}})["error"], "missing 'query'");
  EXPECT_THAT(call("tool.search", {{"query", "screenshot"}})["result"].strings(),
              ElementsAre("mcp_lab_mix", "browser_open"));  // as the model calls them
  EXPECT_EQ(call("tool.search", {{"query", "erase"}, {"limit", 1}})["count"], 1);
  EXPECT_EQ(ctx.state->text("_dynamic_context_query"), "screenshot\nerase");
  // The word "hello" adds nothing itself; the three tools come from the queries saved in the
  // state, "screenshot" and "erase".
  EXPECT_EQ(beyond_core(ctx.state->update([](Json& state) { return stable_visible_names("hello", state); })),
            "browser.open fs.delete mcp.lab.mix");
}

TEST_F(Routing, ARegisteredGroupReplacesOneWithTheSameSelectors) {
  register_group({"Paint"}, {"mcp.lab."});
  EXPECT_EQ(beyond_core(select_tool_names("paint")), "mcp.lab.mix");
  // The selectors equal those above, so "stir" takes the place of "Paint" and the old word no
  // longer leads to the tool.
  register_group({"stir"}, {"mcp.lab."});
  EXPECT_EQ(beyond_core(select_tool_names("paint")), "");
  EXPECT_THROW(register_group({" "}, {"x"}), ValueError);
}

}  // namespace
}  // namespace qorvane::tools
