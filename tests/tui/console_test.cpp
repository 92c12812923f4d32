/*
 * Checks terminal output from markup and themes up to tables and Markdown. Some tests compare the
 * exact bytes a capturing console emits, others the lines that rendered returns for a given width.
 * Widths are terminal cells, not bytes or characters: a Chinese character takes two and a
 * combining accent none. Many expected rows fill their width exactly, so changing a sample text or
 * a width usually moves the breaks.
 */
#include "tui/console.hpp"

#include "base/thread.hpp"
#include "support/printed.hpp"
#include "tui/fit.hpp"
#include "tui/markdown.hpp"
#include "tui/table.hpp"
#include "tui/widgets.hpp"

namespace qorvane::tui {
namespace {

using test::rendered;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The console starts no new line at the end, so the expected strings contain just what the content
// itself produced.
std::string bytes_of(const Renderable& content, ColorDepth depth, ThemeMode mode = ThemeMode::dark) {
  const auto target = Console::capturing({.depth = depth});
  target->set_theme(std::make_shared<Theme>(mode));
  return target->render(content, {.newline = false});
}

TEST(Markup, OnlyStylesAreTags) {
  // Brackets around something that is no style stay as text, as in usage lines and paths. A
  // backslash escapes a tag, two give one backslash and leave the tag working, and elsewhere it is
  // ordinary. A closing tag that fits no open one leaves the whole source as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[bold accent]a[/bold accent] [muted]b[/]", "a b"},
      {"Usage: /theme [auto|dark] a[i] [x] [none] [/tmp]", "Usage: /theme [auto|dark] a[i] [x] [none] [/tmp]"},
      {R"(\[bold]a)", "[bold]a"},
      {R"(C:\dir\\[bold]a)", R"(C:\dir\a)"},
      {"[[red]a[/red]]", "[a]"},
      {"[link=https://example.com/a]docs[/link]", "docs"},
      {"[red]a[/bold]", "[red]a[/bold]"},
  };
  for (const auto& [source, shown] : cases) EXPECT_EQ(strip_markup(source), shown);
  // Tags may overlap: closing red leaves bold in force for c.
  EXPECT_THAT(Text::from_markup("[red]a[bold]b[/red]c").fragments(),
              ElementsAre(Fragment{"a", "red"}, Fragment{"b", layer("red", "bold")}, Fragment{"c", "bold"}));
}

TEST(Markup, EscapedTextStaysLiteralAndCannotReachTheTagAfterIt) {
  // A value ending in a backslash is the hard case, since it could escape the closing tag behind
  // it. The unstyled "!" shows that the tag still closed.
  for (const std::string text : {"[bold]x[/]", "[/]", R"(a\[red])", R"(ends with \)", R"(\\)"}) {
    EXPECT_THAT(Text::from_markup(markup("[red]{}[/]!", text)).fragments(),
                ElementsAre(Fragment{text, "red"}, Fragment{"!", ""}));
  }
  // Padding counts the visible text, so "[red]" gets one blank whatever escaping adds. 2.25 is an
  // exact tie and rounds to the even 2.2.
  EXPECT_EQ(strip_markup(markup("{:<6}|{:.1f}", "[red]", 2.25)), "[red] |2.2");
}

TEST(Console, ControlSequencesInTextNeverReachTheTerminal) {
  // Holds an erase sequence, a clipboard sequence, a carriage return and backspace, the
  // single-character form of ESC [ and an unfinished escape at the end. The literal is split
  // because the e would otherwise be read as part of \x9b.
  const std::string hostile =
      "a\x1b[2Jb\x1b]52;c;aGk=\ac\r\bd\xc2\x9b"
      "e\x1b";
  EXPECT_EQ(bytes_of(Text(hostile), ColorDepth::none), "abcde");
  // The entity turns into an escape character during parsing, so filtering the source alone would
  // miss it; here its paragraph ends up empty.
  EXPECT_EQ(bytes_of(Markdown(hostile + "\n\n&#27;[31m"), ColorDepth::none), "abcde\n\n");
  // Control bytes in a link target are percent-encoded, so they cannot end the link sequence
  // early.
  EXPECT_THAT(bytes_of(Text("x", "link https://a/\a\x1b[2J"), ColorDepth::none), HasSubstr("https://a/%07%1B[2J"));
}

TEST(Console, ColoursFallBackToWhatTheTerminalShows) {
  const Text text("x", "error");
  // Sequences begin with 0, a reset, so they do not depend on the style before them. In the
  // indexed palette the red is 16 + 36*5 + 6*1 + 1 = 203. Without colours bold remains, and plain
  // sends no escapes at all.
  EXPECT_EQ(bytes_of(text, ColorDepth::rgb), "\x1b[0;1;38;2;248;81;73mx\x1b[0m");
  EXPECT_EQ(bytes_of(text, ColorDepth::indexed), "\x1b[0;1;38;5;203mx\x1b[0m");
  EXPECT_EQ(bytes_of(text, ColorDepth::sixteen), "\x1b[0;1;91mx\x1b[0m");
  EXPECT_EQ(bytes_of(text, ColorDepth::none), "\x1b[0;1mx\x1b[0m");
  EXPECT_EQ(bytes_of(text, ColorDepth::plain), "x");
}

TEST(Console, ProgramOutputKeepsOnlyItsColours) {
  // 22 ends bold but leaves the rest, the erase sequence is dropped, and an escape without
  // parameters resets everything.
  EXPECT_THAT(Text::from_ansi("\x1b[1;31ma\x1b[22;38;5;200;44mb\x1b[2K\x1b[mc").fragments(),
              ElementsAre(Fragment{"a", "bold color(1)"}, Fragment{"b", "color(200) on color(4)"}, Fragment{"c", ""}));
}

TEST(Console, CaptureTakesOnlyItsOwnThreadsPrints) {
  const auto target = Console::capturing();
  const std::string taken = target->capture([&] {
    target->print("[bold]mine");
    // Waiting inside the capture makes sure that the other thread prints while it is active; its
    // text must go to the console's own buffer instead.
    run_in_background("other", [&] { target->print("theirs"); }).wait();
  });
  EXPECT_EQ(taken, "mine\n");
  EXPECT_EQ(target->captured(), "theirs\n");
}

TEST(Theme, ReroutesPlainStylesUnlessAuthored) {
  const auto look = [](const Style& style) { return std::tuple(style.foreground, style.background, style.on); };
  // Plain colour names and dim are mapped to the theme's colours, while numbered colours and
  // styles with a background stay as given. One unknown word voids the whole style, bold included.
  // The mono theme drops the named red but keeps dim and an explicit #ff0000.
  const std::vector<std::tuple<ThemeMode, std::string, std::string>> cases = {
      {ThemeMode::dark, "dim", "#a3adb8"},
      {ThemeMode::dark, "dim red", "#ff7b72"},
      {ThemeMode::light, "bold yellow", "bold #8a5a00"},
      {ThemeMode::dark, "white", "none"},
      {ThemeMode::dark, "color(196)", "color(196)"},
      {ThemeMode::dark, "red on white", "red on white"},
      {ThemeMode::dark, "bold accent", "bold #3fb950"},
      {ThemeMode::dark, "dim muted", "#8b949e"},
      {ThemeMode::dark, "bold nonsense", "none"},
      {ThemeMode::mono, "dim red", "dim"},
      {ThemeMode::mono, "#ff0000", "#ff0000"},
  };
  for (const auto& [mode, name, expected] : cases) {
    EXPECT_EQ(look(Theme(mode).resolve(name)), look(*Style::parse(expected))) << name;
  }
  const Theme theme;
  EXPECT_FALSE(theme.resolve("dim").has(Style::dim));
  // The result has to be kept in a variable: styles resolve as written for as long as it lives,
  // and a temporary would be gone at the semicolon.
  const auto as_written = authored_styles();
  EXPECT_TRUE(theme.resolve("dim").has(Style::dim));
}

TEST(Text, WrapsByCells) {
  // The indent of two is repeated on wrapped rows, which leaves 7 of 9 cells, so the 12 letters
  // split into 7 and 5. The cases below break after a bar, keep an emoji together with its skin
  // tone, and expand a tab to column 8.
  EXPECT_THAT(rendered(Text::from_markup("  one [bold]two three[/] abcdefghijkl"), 9),
              ElementsAre("  one two", "  three", "  abcdefg", "  hijkl"));
  EXPECT_THAT(rendered(Text("[list|mine|progress]"), 12), ElementsAre("[list|mine|", "progress]"));
  EXPECT_THAT(rendered(Text("a 你好世界再见"), 7), ElementsAre("a 你好", "世界再", "见"));
  EXPECT_THAT(rendered(Text("e\u0301e\u0301e\u0301👍🏽"), 4), ElementsAre("e\u0301e\u0301e\u0301", "👍🏽"));
  EXPECT_THAT(rendered(Text("ab\tc\n\nd")), ElementsAre("ab      c", "", "d"));
  EXPECT_THAT(rendered(Text("too long").no_wrap(), 5), ElementsAre("too …"));
}

TEST(Fit, CropsFoldsAndShortens) {
  // "你好…" would need five cells, so the result is one cell short of the limit rather than over it.
  EXPECT_EQ(crop_cells("你好吗", 4), "你…");
  EXPECT_EQ(crop_cells("abcdefgh", 6, Crop::middle), "ab…fgh");
  EXPECT_EQ(crop_cells("ab", 1), "…");
  EXPECT_EQ(truncate_display("你好吗", 4), "你好");
  EXPECT_EQ(truncate_display("你好吗", 0, "…"), "");
  // Blank lines are dropped before counting, leaving six, and the marker takes one of the five
  // rows. With a limit of 1 only the marker is left.
  EXPECT_THAT(fold_lines("1\n2\n \n3\n4\n5\n6", 5), ElementsAre("1", "2", "… 2 more lines", "5", "6"));
  EXPECT_THAT(fold_lines("1\n2", 1), ElementsAre("… 2 more lines"));
  // Directories are added from the right until names differ. Both slashes separate, a trailing one
  // is ignored, and identical paths remain alike.
  EXPECT_THAT(shortest_unique({"x/a/router", "x\\b\\router", "c/notes/", "d/same", "d/same"}),
              ElementsAre("a/router", "b/router", "notes", "same", "same"));
  EXPECT_TRUE(fuzzy_match("select_dialog", "sdg"));
  EXPECT_FALSE(fuzzy_match("abc", "ba"));
}

TEST(Table, TheWidestColumnGivesWay) {
  Table table({{.header = "Name", .no_wrap = true}, {.header = "N", .justify = Justify::right}, {.header = "About"}});
  table.add_row({"[accent]first-name[/]", "12", "a rather long description"}).add_row({"好", "3"});
  // The first two columns take 10 and 2 cells and the gaps 4, which leaves 14 of 30 for the
  // description. The second row has no third cell, and that counts as empty.
  EXPECT_THAT(rendered(table, 30), ElementsAre("Name         N  About",          //
                                               "first-name  12  a rather long",  //
                                               "                description",    //
                                               "好           3"));
}

TEST(Table, AWholeColumnIsCutOnlyWhereTheOthersWouldBreakWords) {
  Table table({{.no_wrap = true}, {}, {}});
  table.add_row({"a_long_setting_name", "'a long value'", "str"});
  // At 33 the value column gets 7 cells and its words fit. At 20 the name and value share 13;
  // "value'" needs 6 of them, so the name is cut to 7 although it is marked no_wrap.
  EXPECT_THAT(rendered(table, 33), ElementsAre("a_long_setting_name  'a long  str", "                     value'"));
  EXPECT_THAT(rendered(table, 20), ElementsAre("a_long…  'a      str", "         long", "         value'"));
}

TEST(Table, ProseWithoutRoomGoesBelowItsRow) {
  Table table({{.no_wrap = true}, {}, {}});
  table.add_row({"a_setting_name", "true", "A description that no narrow column could hold"}).add_row({"b", "1"});
  // Beside the other columns 8 cells would be left, fewer than the 11 of "description", so the
  // text moves below its row with an indent of two.
  EXPECT_THAT(rendered(table, 30), ElementsAre("a_setting_name  true",            //
                                               "  A description that no narrow",  //
                                               "  column could hold",             //
                                               "b               1"));
}

TEST(InlineSection, SeparatesTitleAndContentOnlyWhenBothExist) {
  EXPECT_THAT(rendered(InlineSection("body", "Title")), ElementsAre("Title", "", "body"));
  EXPECT_THAT(rendered(InlineSection("", "Title")), ElementsAre("Title"));
}

TEST(Markdown, DrawsEveryKindOfBlock) {
  const std::string source =
      "# Title\n\nSome **bold** `code` [docs](https://a.b) <br>\n\n9. nine\n10. ten wraps at the edge of it\n"
      "    - [x] done\n    - inner\n\n> quoted\n\n```sh\nls [bold]\n```\n\n| a | b |\n|---|--:|\n| x | 100 |\n\n---";
  // Numbers are right-aligned to the widest in the list, and wrapped text continues under the
  // text, not the number. Link targets are written out after their label, and "[bold]" inside code
  // is not taken as markup.
  EXPECT_THAT(rendered(Markdown(source), 24),
              ElementsAre("Title", "", "Some bold code docs", "(https://a.b) <br>", "", " 9. nine",
                          "10. ten wraps at the", "    edge of it", "    ☑ done", "    • inner", "", "▌ quoted", "",
                          " ls [bold]", "", "a    b", "─  ───", "x  100", "", repeat("─", 24)));
}

TEST(Markdown, AFoldedCodeLineGoesOnUnderItsIndent) {
  // Late blanks break the row, a blank on the edge is the break, a long name is cut, a wide glyph moves whole, and a
  // deep indentation leaves half the row for the code.
  const std::string source =
      "```py\n"
      "def f():\n"
      "    total = alpha + beta + gamma\n"
      "    value_of_the_sum = total\n"
      "    x = call(first_argument_name)\n"
      "    s = \"你好世界你好世界你好\"\n"
      "            deep(indent, more)\n"
      "```";
  // One blank on each side leaves 22 of the 24 cells. A continuation keeps the code's indent and
  // adds two cells for the arrow, up to 11 in all, which is why the arrow under deep(...) stands
  // left of the code.
  EXPECT_THAT(rendered(Markdown(source), 24), ElementsAre(" def f():",                //
                                                          "     total = alpha +",     //
                                                          "     ↳ beta + gamma",      //
                                                          "     value_of_the_sum =",  //
                                                          "     ↳ total",             //
                                                          "     x = call(first_arg",  //
                                                          "     ↳ ument_name)",       //
                                                          "     s = \"你好世界你好",  //
                                                          "     ↳ 世界你好\"",        //
                                                          "             deep(inden",  //
                                                          "          ↳ t, more)"));
}

TEST(Markdown, IsDarkOnLightInTheLightTheme) {
  const std::string bytes = bytes_of(Markdown("text `code`\n\n    block"), ColorDepth::rgb, ThemeMode::light);
  // Text and inline code in one unbroken run mean that no style change lies between them; the
  // indented block adds its own background.
  EXPECT_THAT(bytes, HasSubstr("38;2;36;41;47mtext code"));
  EXPECT_THAT(bytes, HasSubstr("38;2;36;41;47;48;2;246;248;250m block"));
  EXPECT_THAT(bytes, Not(HasSubstr(";37m")));
}

TEST(Markdown, SurvivesDeepNesting) {
  // Both inputs nest tens of thousands of levels deep, where plain recursion could exhaust the
  // stack. Finding "end" shows that the innermost text is still drawn.
  EXPECT_THAT(join(rendered(Markdown(repeat(">", 50000) + " end")), ""), HasSubstr("end"));
  EXPECT_THAT(join(rendered(Markdown(repeat("*a ", 20000) + "end" + repeat(" a*", 20000))), ""), HasSubstr("end"));
}

}  // namespace
}  // namespace qorvane::tui
