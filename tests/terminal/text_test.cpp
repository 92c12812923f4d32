#include "base/text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/settings.hpp"
#include "terminal/command_line.hpp"
#include "terminal/git_attribution.hpp"
#include "terminal/mark_scanner.hpp"
#include "terminal/output_buffer.hpp"
#include "terminal/preview.hpp"
#include "terminal/shell_text.hpp"

namespace qorvane::terminal {
namespace {

TEST(ShellText, DecodesTheKeyNotation) {
  EXPECT_EQ(decode_send_keys(R"(\x1b[A\t\\n\xZZ\q\xe9\0)"), std::string("\x1b[A\t\\n\\xZZ\\qé") + '\0');
}

TEST(ShellText, ScrubsMarkersAndTheWrappedEcho) {
  EXPECT_EQ(
      scrub_marker_noise("$ echo __CMD_BEGIN_1__; lo\r\nng echo\r\n__CMD_BEGIN_1__\r\nout\r\n__CMD_END_1__:0\r\n$"),
      "out\n$");
}

TEST(ShellText, OnlyALastLineShapedLikeAQuestionIsAPrompt) {
  for (const char* prompt : {"Continue? [y/N]", "Sure (yes/no)", "Proceed?",
                             "Please enter a name:", "[sudo] password for me:", "Branch [main]:"}) {
    EXPECT_EQ(question_shaped_tail(fmt::format("work\r\n\x1b[1m{} \x1b[0m\r\n", prompt)), prompt);
  }
  for (const char* text : {"Proceed?\nworking", "Results:", "spinning:", "__CMD_END_1__:$?", ""}) {
    EXPECT_EQ(question_shaped_tail(text), "") << text;
  }
  EXPECT_TRUE(is_secret_prompt("Your PIN:"));
  EXPECT_FALSE(is_secret_prompt("Keep shopping?"));
}

TEST(CommandLine, RecognisesSearchesAndBufferingPipelines) {
  for (const char* search : {"grep 'a|b' f", "cat f | LC_ALL=C /bin/grep x 2>&1", "timeout 5s grep x", "sudo -n rg x",
                             "cd x && git grep y"}) {
    EXPECT_TRUE(ends_in_search(search)) << search;
  }
  for (const char* other : {"grep x f | wc -l", "sudo timeout 5 rg x", "test $(grep x f)", "git", "env"}) {
    EXPECT_FALSE(ends_in_search(other)) << other;
  }
  EXPECT_TRUE(pipeline_buffers_output("make 2>&1 | tail -20"));
  for (const char* other : {"sort file", "a | sort; b", "a || tail f", "echo 'a | wc'"}) {
    EXPECT_FALSE(pipeline_buffers_output(other)) << other;
  }
}

TEST(GitAttribution, AddsTheTrailerOnlyWhereGitCommits) {
  // "^" stands where the trailer belongs.
  for (const char* command :
       {"git add . && git commit^ -m x; git -C repo commit^ --amend", "/usr/bin/git --no-pager --git-dir=/x commit^",
        "echo $(git commit^ -m x)", "cd x\ngit commit^", "git log --grep commit", "sudo git commit",
        "echo '; git commit'", "git commit -F - <<EOF", "git commit -m 'open", "git commit -m 'CO-AUTHORED-BY: me'"}) {
    EXPECT_EQ(git_attribution::apply(replace_all(command, "^", ""), "O'N <o@n.example>"),
              replace_all(command, "^", R"( --trailer 'Co-Authored-By: O'"'"'N <o@n.example>')"));
  }
}

TEST(GitAttribution, FollowsTheAccountSetting) {
  const std::string standard(git_attribution::default_co_author);
  EXPECT_EQ(git_attribution::configured_co_author(), standard);
  const std::vector<std::pair<Json, std::string>> cases = {
      {false, ""}, {nullptr, ""}, {" ", ""}, {0, standard}, {" A <a@b.example> ", "A <a@b.example>"}};
  for (const auto& [setting, expected] : cases) {
    foundation::save_config(Json::object({{"gitCoAuthor", setting}}));
    EXPECT_EQ(git_attribution::configured_co_author(), expected) << setting;
  }
}

TEST(OutputCapture, KeepsBothEndsOfTooMuchOutput) {
  OutputCapture capture(8);
  for (const char* piece : {"äb", "cdéf", "gh"}) capture.add(piece);
  EXPECT_EQ(capture.text(), "äbcdéfgh");
  capture.add("ijk");
  EXPECT_EQ(capture.text(), "äbcd\n[... 3 characters of output omitted here ...]\nhijk");
}

TEST(MarkScanner, ShowsOnlyTheCommandsOutputWhereverTheStreamIsCut) {
  const std::string own = "\x1b]777;qorvane;aa;";
  const std::string foreign = "\x1b]777;qorvane;bb;start\a";
  const std::string stream = "echo" + own + "done;;0;/\a" + own + "start\a10%\r100%\r\n" + foreign + own +
                             "done;other;1;/\a\x1b[?1049;1000h\x1b[?1000lx" + own + "done;tok;7;/a;b\aprompt$ ";
  for (const size_t step : {size_t{1}, size_t{7}, stream.size()}) {
    MarkScanner scanner(own, "tok");
    std::string shown;
    for (size_t at = 0; at < stream.size(); at += step) shown += scanner.feed(stream.substr(at, step));
    EXPECT_EQ(shown, "10%\r100%\r\n" + foreign + "\x1b[?1049;1000h\x1b[?1000lx");
    EXPECT_EQ(scanner.returncode(), 7);
    EXPECT_EQ(scanner.cwd(), "/a;b");
    EXPECT_EQ(scanner.text(), "100%\nx");
    EXPECT_EQ(scanner.mode_switches(false), "\x1b[?1049l");
  }
}

TEST(Preview, ShowsWhatATerminalWouldAsOutputGrowsOrIsTrimmed) {
  TerminalPreview preview;
  EXPECT_EQ(preview.render("one\n10%", 10, 2), "one\n10%");
  EXPECT_EQ(preview.render("one\n10%\r完了\n\x1b[3Cthree", 10, 2), "完了\n   three");
  EXPECT_EQ(preview.render("old\x1b[2J\x1b[Hnew", 10, 2), "new");
  EXPECT_EQ(preview.render("old\x1b[2J\x1b[Hnew", 2, 2), "ne\nw");
}

TEST(Preview, SurvivesOutputThatWouldBreakTheEmulator) {
  TerminalPreview preview;
  EXPECT_EQ(preview.render("完a", 0, 0), "a");
  EXPECT_EQ(preview.render("\x1b[3"), "");
  EXPECT_EQ(preview.render("\x1b[3b\x1b[" + repeat("1;", 60) + "m\x1b]0;title\a-\x1b[2b"), "---");
}

}  // namespace
}  // namespace qorvane::terminal
