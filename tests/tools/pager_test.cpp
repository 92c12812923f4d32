/*
 * Checks how a file is cut into pages, how definitions are recognised and indexed, and how the
 * paging state is kept small. Page tables and indexes are built from files on disk, while the last
 * two tests work on a Json state and on bare line ranges. Lines are counted from 1 and ranges
 * include both ends.
 */
#include "tools/pager/pager.hpp"

#include "file_tools_fixture.hpp"
#include "tools/pager/language.hpp"
#include "tools/pager/stub.hpp"

namespace qorvane::tools {
namespace {

using Pages = std::vector<LineRange>;

/// Forty lines of ten bytes, of which the given ones begin a definition.
std::string source_with_definitions(const std::vector<int>& lines) {
  std::string text;
  for (int n = 1; n <= 40; ++n) text += has_item(lines, n) ? "def f(): \n" : "    pass \n";
  return text;
}

TEST(PageTable, CutsBySizeAndMovesToANearbyDefinition) {
  // At 200 bytes a page holds 20 of the ten-byte lines, so the next would start at 21. A
  // definition up to 3 lines ahead is preferred, even if the page then runs to 230 bytes; failing
  // that, one up to 4 lines back is taken. So 24 wins over 19, 17 is used when the other is 25,
  // and 16 with 25 moves nothing. A line over the budget gets its own page.
  const struct {
    std::string name, content;
    Pages pages;
  } cases[] = {
      {"plain.txt", source_with_definitions({23}), {{1, 20}, {21, 40}}},
      {"ahead.py", source_with_definitions({19, 24}), {{1, 23}, {24, 40}}},
      {"behind.PY", source_with_definitions({17, 25}), {{1, 16}, {17, 36}, {37, 40}}},
      {"far.py", source_with_definitions({16, 25}), {{1, 20}, {21, 40}}},
      {"long.txt", "a\n" + repeat("x", 300'000) + "\nlast", {{1, 1}, {2, 2}, {3, 3}}},
      {"empty.txt", "", {}},
  };
  for (const auto& [name, content, pages] : cases)
    EXPECT_EQ(build_page_table(put_file(name, content), 200), pages) << name;
}

TEST(PageTable, KnowsWhereASectionBegins) {
  const std::pair<Language, Strings> sections[] = {
      {Language::python, {"@cache", "def f", "class A", "async def f"}},
      {Language::script, {"export x", "function f", "class A", "interface I", "type T", "const c", "async function f"}},
      {Language::markdown, {"# A", "## B", "### C"}},
  };
  for (const auto& [language, openers] : sections) {
    for (const std::string& line : openers) EXPECT_TRUE(starts_section(language, line)) << line;
    // Near misses: an indented definition, a keyword without its partner, a heading too deep, and
    // "default", which merely begins with "def".
    for (const std::string& line : {" def f", "async f", "", "#### D", "default", "x"}) {
      EXPECT_FALSE(starts_section(language, line)) << line;
    }
    EXPECT_FALSE(starts_section(Language::other, openers.front()));
  }
}

TEST(Stub, IndexesDefinitionsByLanguage) {
  // The def inside the docstring is skipped, a signature over two lines counts at its first, and
  // the apostrophe in the comment opens no string. Python that does not hold together falls back
  // to a simpler index, recognisable by "cls" instead of "class".
  const struct {
    std::string name, content, index;
  } cases[] = {
      {"a.py",
       "@x\nclass A(B):\n    '''\n    def no(): '''\n    async def run(self,\n  n=(1,)) -> list[int]:  # it's\n"
       "        def inner(): pass\n",
       "class A 2|def run 5|def inner 7"},
      {"unclosed.py", "class A:\n    def f(:\n", "cls A 1"},
      {"unindented.py", "class A:\ndef f(): pass\n", "cls A 1"},
      {"a.md", "# Title \ntext\n#### deep\n## Usage\n", "# Title 1|## Usage 4"},
      {"a.ts", "export default async function go() {}\n interface I {}\ntype T = 1\nlet x: T\nconst y == 2\n",
       "fn go 1|iface I 2|type T 3|const x 4"},
  };
  for (const auto& [name, content, index] : cases) {
    EXPECT_EQ(join(index_entries(put_file(name, content), {1, 99}), "|"), index);
  }
  // Each line is 1000 bytes, 5 MB in total. The range asked for holds 91 definitions, of which the
  // first 24 are listed.
  const std::string huge = repeat("class A: pass #" + repeat("-", 984) + "\n", 5000);
  for (const auto& [name, first] : {std::pair{"huge.js", "cls A 4900"}, {"huge.py", "class A 4900"}}) {
    const Strings late = index_entries(put_file(name, huge), {4900, 4990});
    ASSERT_EQ(late.size(), 24);
    EXPECT_EQ(late.front(), first);
  }
}

TEST(Pager, ForgetsTheFileUnusedForLongest) {
  Json state;
  // 65 names are opened but 64 are kept. Number 0 is reopened in every round, so number 1 is the
  // one unused for longest; the clock step keeps the times of use apart.
  for (int n = 0; n <= 64; ++n) {
    PagedFile::open(state, fmt::format("/missing/{}", n), 0);
    PagedFile::open(state, "/missing/0", 0);
    advance_clock(1s);
  }
  EXPECT_EQ(state["_pager"].size(), 64);
  EXPECT_TRUE(state["_pager"].has("/missing/0"));
  EXPECT_FALSE(state["_pager"].has("/missing/1"));
}

TEST(Pager, MergesRangesThatTouch) {
  EXPECT_EQ(merge_ranges({{12, 14}, {1, 5}, {6, 10}, {2, 3}}), (Pages{{1, 10}, {12, 14}}));
}

}  // namespace
}  // namespace qorvane::tools
