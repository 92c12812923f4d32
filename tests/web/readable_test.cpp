/*
 * Checks the plain text and title that readable_text draws from HTML, whole or broken, and how
 * limit_nesting drops tags beyond a given depth while keeping their text.
 */
#include "web/readable.hpp"

#include "base/text.hpp"

namespace qorvane::web {
namespace {

TEST(Readable, KeepsWhatAReaderSeesAndDropsMarkupScriptsAndHiddenParts) {
  const auto page = readable_text(R"(<!doctype html><html><head><title> The  Title </title>
    <style>body { color: red }</style><script>var secret = "x";</script></head>
    <body><nav>Home | About</nav>
      <h1>Heading &amp; more</h1>
      <p>First   paragraph
         with <b>bold</b> text.</p>
      <div hidden>hidden text</div><span style="display: none">also hidden</span>
      <ul><li>one</li><li>two</li></ul>
      <table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>
      <pre>  indented
    code</pre>
      <noscript>enable scripts</noscript><img alt="a chart" src="c.png">
    </body></html>)");
  EXPECT_EQ(page.title, "The Title");
  EXPECT_EQ(
      page.text,
      "# Heading & more\n\nFirst paragraph with bold text.\n\n- one\n- two\nk | v\na | 1\n\n  indented\n    code\n"
      "[image: a chart]");
}

TEST(Readable, PrefersTheMainContentAndSurvivesBrokenMarkup) {
  EXPECT_EQ(readable_text("<body><header>Site</header><main><p>The article</main><footer>Legal").text, "The article");
  // The second p closes the first paragraph although b and i are still open, hence the blank line.
  EXPECT_EQ(readable_text("<p>unclosed <b>bold <i>and <p>next").text, "unclosed bold and\n\nnext");
  EXPECT_EQ(readable_text("").text, "");
}

}  // namespace
}  // namespace qorvane::web

namespace qorvane::web {
namespace {

TEST(Readable, SurvivesAPageNestedDeeperThanAnyStack) {
  // A walk that recursed once per element could overflow the stack at this depth.
  const std::string page = repeat("<div>", 200'000) + "deep" + repeat("</div>", 200'000) + "<p>after";
  EXPECT_EQ(readable_text(page).text, "deep\nafter");
  // What a real page nests, and what its parser closes by itself, is all kept.
  const std::string ordinary =
      "<ul>" + repeat("<li>item", 3000) + "</ul><!-- <div> --><script>if (a<b) x('<div>')</script>";
  // Each li closes the one before, so the depth stays at 2, ul and li. Tags inside the comment and
  // the script do not count.
  EXPECT_EQ(limit_nesting(ordinary, 2), ordinary);
  // Only the outer div fits the limit; the inner div and the span go with their end tags. The
  // quoted > must not end the span's tag, or part of it would be left as text.
  EXPECT_EQ(limit_nesting("<div><div><span title='>'>x</span></div></div>", 1), "<div>x</div>");
}

}  // namespace
}  // namespace qorvane::web
