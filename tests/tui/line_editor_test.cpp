/*
 * Types raw terminal bytes into a LineEditor and checks its text, its cursor, the drawn rows, the
 * history and the completions. Most tests use Editing, which joins an editor to a driver that
 * feeds keys and pictures the screen. The last two run the real read loop on an idle terminal, and
 * work posted to the application sets the order of events.
 */
#include "tui/editor/line_editor.hpp"

#include <gtest/gtest.h>

#include "support/app_driver.hpp"
#include "support/idle_terminal.hpp"

namespace qorvane::tui {
namespace {

const std::string up = "\x1b[A", down = "\x1b[B", right = "\x1b[C", left = "\x1b[D";
const std::string shift_left = "\x1b[1;2D", new_line = "\x1b\r", backspace = "\x7f";

// Keeps the low five bits, as a terminal does for Ctrl: 'w' is 0x77 and becomes 0x17.
std::string ctrl(char letter) { return {static_cast<char>(letter & 0x1F)}; }

History history_of(const Strings& lines) {
  History history;
  for (const std::string& line : lines) history.add(line);
  return history;
}

// Keys add up over calls of after(), and after("") only reads the state. The editor is declared
// before the driver because the driver is built from its application.
struct Editing {
  explicit Editing(const Strings& history = {}, Completer completer = {})
      : editor(
            {.history = history_of(history), .completer = std::move(completer), .prompt = [] { return Text("> "); }}) {}

  /// The text after those keys, with "|" for the cursor.
  std::string after(const std::string& keys) {
    driver.type(keys);
    // The cursor is a byte offset into the UTF-8 text, so it can serve as the place to insert.
    return std::string(editor.input().text()).insert(editor.input().cursor(), "|");
  }
  Point cursor() { return *editor.app().render(driver.size).grid.cursor; }

  LineEditor editor;
  test::AppDriver driver{editor.app(), {12, 6}};
};

TEST(LineEditor, EditsByClusterAndUndoesByStep) {
  // Letters typed in a row are undone in one step, and an edit after an undo leaves nothing to
  // redo. Up keeps the column in cells: from behind "ab" it lands behind 你, which is two cells
  // wide.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a👨‍👩‍👧e\u0301" + backspace + left, "a|👨‍👩‍👧"},
      {"one two" + ctrl('w') + ctrl('z'), "one two|"},
      {"one two" + ctrl('w') + ctrl('z') + ctrl('y'), "one |"},
      {"one" + left + "xyz" + ctrl('z'), "on|e"},
      {"one" + backspace + ctrl('z') + "!" + ctrl('y'), "one!|"},
      {"abcd" + shift_left + shift_left + "X", "abX|"},
      {"abcd" + shift_left + shift_left + backspace, "ab|"},
      {"abcd" + shift_left + left + "X", "abX|cd"},
      {"你好吗" + new_line + "ab" + up, "你|好吗\nab"},
      {"sl" + ctrl('t'), "ls|"},
  };
  for (const auto& [keys, expected] : cases) EXPECT_EQ(Editing().after(keys), expected) << quote_literal(keys);
}

TEST(LineEditor, PutsTheCursorInTheRightCellOfFoldedRows) {
  Editing session;
  session.after("abcdefghi你好😀01230123456789");
  // Ten cells are left beside the prompt. Nine letters leave one, too few for 你, so it starts the
  // next row. The last row is full, which puts the cursor on a fourth.
  EXPECT_EQ(session.driver.picture(), (Strings{"> abcdefghi", "  你好😀0123", "  0123456789", ""}));
  EXPECT_EQ(session.cursor(), (Point{2, 3}));
  session.after(repeat(left, 15));
  // Fifteen steps pass 14 digits and 😀, leaving the cursor behind the four cells of 你好.
  EXPECT_EQ(session.cursor(), (Point{6, 1}));

  // Column 5 is the second half of 好; the cursor goes in front of the whole character.
  session.editor.app().feed(Mouse{Mouse::Action::press, 5, 1});
  EXPECT_EQ(session.after(""), "abcdefghi你|好😀01230123456789");
}

TEST(LineEditor, ScrollsAnInputThatIsTallerThanTheTerminal) {
  Editing session;
  session.after(join(Strings{"1", "2", "3", "4", "5", "6", "7"}, new_line));
  EXPECT_EQ(session.driver.picture(), (Strings{"> 3", "  4", "  5", "  6", "  7"}));
  session.after(repeat(up, 5));
  EXPECT_EQ(session.driver.picture().front(), "> 2");
  EXPECT_EQ(session.cursor(), (Point{3, 0}));
}

TEST(LineEditor, RecallsSuggestsAndSearchesTheHistory) {
  // Up stops at the oldest entry, and the draft comes back on the way down. A second ctrl+r finds
  // an older match, and Enter there takes it into the line without submitting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"draft" + up + up + down + down, "draft|"},
      {up + up, "git log|"},
      {repeat(up, 9), "git status|"},
      {"gi\t", "git log|"},
      {"git s" + ctrl('e'), "git status|"},
      {"gi" + right, "gi|"},
      {"gi" + left + ctrl('f'), "gi|"},
      {ctrl('r') + "git" + ctrl('r') + "\r!", "git status!|"},
      {"draft" + ctrl('r') + "log" + ctrl('g'), "draft|"},
  };
  for (const auto& [keys, expected] : cases) {
    EXPECT_EQ(Editing({"git status", "git log", "make"}).after(keys), expected) << quote_literal(keys);
  }
}

TEST(History, KeepsEntriesOfSeveralLinesWholeAndSkipsWhatIsDamaged) {
  // An entry whose quote is never closed; reloading must skip it and still read the one added
  // after it.
  write_bytes("history", "\"torn\n");
  History("history").add("first\n\"second\"");
  const History reloaded("history");
  ASSERT_EQ(reloaded.size(), 1U);
  EXPECT_EQ(reloaded.at(0), "first\n\"second\"");
}

TEST(LineEditor, TypesOnWhileTheCompleterIsSlowAndDropsItsStaleAnswer) {
  const test::IdleTerminal terminal;
  const Event stop;
  std::string before_second_answer;
  Editing session({}, [&](const std::string& text, CompletionTrigger) {
    const Event looked;
    // The completer waits for work that the application's loop has to run, so it cannot run on
    // that loop itself. That work types "b" while the answer for "a" is still due, which makes the
    // answer stale. The copy of `looked` shares its state with the original.
    session.editor.app().post([&, looked, first = text == "a"] {
      if (first) session.after("b");
      if (!first) before_second_answer = session.driver.text();
      looked.set();
    });
    looked.wait();
    return Completions{{text + "1", text.size(), text + "1"}, {text + "2", text.size(), text + "2"}};
  });
  session.editor.app().post([&] { session.after("a"); });
  session.editor.app().every(1ms, [&] {
    if (contains(session.driver.text(), "ab2")) stop.set();
  });
  session.editor.read("", stop);

  EXPECT_EQ(before_second_answer, "> ab");
  // Tab takes the first completion and Down the second; another Down returns to the typed text.
  EXPECT_EQ(session.after("\t" + down), "ab2|");
  EXPECT_EQ(session.after(down), "ab|");
}

TEST(LineEditor, ShowsWhatWasTypedBeforeItRunsWorkPostedMeanwhile) {
  const test::IdleTerminal terminal;
  const Event stop;
  Strings drawn;
  std::string shown_when_the_work_ran;
  // The prompt needs the editor, which is built from the options that hold the prompt, so the
  // pointer is filled in afterwards.
  LineEditor* editor = nullptr;
  EditorOptions options;
  options.prompt = [&] {
    drawn.push_back(std::string(editor->input().text()));
    return Text("> ");
  };
  LineEditor session(std::move(options));
  editor = &session;
  session.app().post([&] {
    write_all(terminal.input.write.get(), "q");
    // Posted after the byte was written, so the loop has both waiting and must read and draw "q"
    // before it runs this.
    session.app().post([&] {
      shown_when_the_work_ran = drawn.back();
      stop.set();
    });
  });
  session.read("", stop);
  EXPECT_EQ(shown_when_the_work_ran, "q");
}

}  // namespace
}  // namespace qorvane::tui
