/*
 * Exercises the light or dark decision and the loading of a custom Markdown palette. Each test
 * scripts the terminal's reply through a callback, with COLORFGBG as the second source. The answer
 * is shared state: later calls and resolve_theme read it, and keys typed ahead of the reply wait
 * until restore_typeahead hands them out.
 */
#include "ui/theme.hpp"

#include "base/env.hpp"
#include "base/event.hpp"
#include "foundation/paths.hpp"
#include "runtime/injected_input.hpp"
#include "support/sandbox.hpp"
#include "tui/console.hpp"
#include "ui/background.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::ui {
namespace {

using testing::ElementsAre;
using testing::Pair;
using tui::ThemeMode;

TEST(Background, TheAnswerWinsOverTheEnvironment) {
  // 0x75 is 117 of 255 and dark, 0x76 is 118 and light, which pins the threshold. Without a colour
  // in the reply, the last field of COLORFGBG decides: 15 is light, 0 dark, 16 no answer.
  const std::vector<std::tuple<std::string, std::string, std::optional<ThemeMode>>> cases = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62c", "15;0", ThemeMode::light},
      {"\x1b]11;rgb:75/75/75\a", "", ThemeMode::dark},
      {"\x1b]11;rgba:76/76/76/ff", "", ThemeMode::light},
      {"\x1b[?62c", "0;default;15", ThemeMode::light},
      {"", "15;0", ThemeMode::dark},
      {"", "0;16", std::nullopt},
  };
  for (const auto& [reply, variable, expected] : cases) {
    env::set("COLORFGBG", variable);
    EXPECT_EQ(detect_background(true, [&] { return reply; }), expected) << variable;
  }
}

TEST(Background, IsAskedOnceAndHandsBackWhatWasTyped) {
  int asked = 0;
  const auto query = [&] {
    ++asked;
    // l, s and the first return make the submitted line "ls"; the second return makes an empty
    // line, which is dropped. 好 and ! stay as an unfinished prompt, while the arrow key, the
    // delete, Escape-x and the invalid byte vanish.
    return "l\x1b[As\r\r\x1b]11;rgb:f/f/f\a好\x7f\x1bx\xff!\x1b[?1;2c";
  };
  detect_background(false, query);
  detect_background(false, query);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(resolve_theme(" Auto "), ThemeMode::light);
  restore_typeahead();
  EXPECT_THAT(runtime::injected_inputs().drain(), ElementsAre(testing::Field(&runtime::InjectedInput::text, "ls")));
  EXPECT_EQ(pending_prompt_default().get(), "好!");
}

/// Start-up asks ahead, on a thread of its own; the theme applied meanwhile takes that answer, not a guess.
TEST(Background, WhoComesWhileTheQuestionIsOutGetsItsAnswer) {
  const Event asked;
  const Event answer;
  std::thread ahead([&] {
    detect_background(false, [&] {
      asked.set();
      answer.wait();
      return std::string("\x1b]11;rgb:ffff/ffff/ffff\a\x1b[?62c");
    });
  });
  asked.wait();
  const Event coming;
  std::optional<ThemeMode> seen;
  std::thread later([&] {
    coming.set();
    seen = detect_background(false, [] { return std::string("\x1b]11;rgb:0/0/0\a\x1b[?62c"); });
  });
  // Shows only that the thread runs, perhaps not yet inside the call; either way it must get
  // white, not its own black reply.
  coming.wait();
  answer.set();
  ahead.join();
  later.join();
  EXPECT_EQ(seen, ThemeMode::light);
}

TEST(MarkdownPalette, ABrokenFileIsReportedAndCostsOnlyWhatIsBroken) {
  std::map<std::string, std::string> palette;
  const auto load = [&](std::string_view content) {
    test::put_file(foundation::active_home() / "markdown_theme.json", content);
    return tui::console().capture([&] { palette = load_markdown_palette(" Custom"); });
  };
  // The names are reported sorted, not in file order. The empty style and the unknown key drop out
  // without a message.
  EXPECT_EQ(load(R"({"quote": 3, "h1": "loud", "h2": "bold red", "code": "", "other": "x"})"),
            "markdown_theme.json: ignored invalid style(s) for h1, quote.\n");
  EXPECT_THAT(palette, ElementsAre(Pair("markdown.h2", "bold red")));
  EXPECT_EQ(load("[]"),
            "markdown_theme.json ignored (top-level JSON value must be an object); using default Markdown palette.\n");
  EXPECT_TRUE(palette.empty());
}

}  // namespace
}  // namespace qorvane::ui
