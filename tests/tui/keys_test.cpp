/*
 * Checks the way from terminal bytes to edits: KeyParser turns bytes into keys, pastes, mouse
 * events and cursor reports, KeyBindings picks the action for a key, and TextInput applies keys to
 * its text. The parser holds an unfinished sequence between calls of feed(), and flush() decides
 * what it was once no more bytes come.
 */
#include "tui/keys.hpp"

#include "tui/canvas.hpp"
#include "tui/key_bindings.hpp"
#include "tui/text_input.hpp"

namespace qorvane::tui {
namespace {

using testing::ElementsAre;

// Throws if an event is not a key, so a stray mouse event or cursor report fails the test as well.
std::string names_of(const std::vector<InputEvent>& events) {
  Strings names;
  for (const InputEvent& event : events) names.push_back(std::get<Key>(event).name);
  return join(names, " ");
}

TEST(KeyParser, NamesKeysHoweverTheBytesAreCut) {
  // Terminal replies, unknown sequences and invalid bytes must leave no key behind. The literal
  // before "b" is split because a hex escape would take the b as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 好", "a space 好"},
      {"\r\n\t\x7f\x03\x1f", "enter ctrl+j tab backspace ctrl+c ctrl+_"},
      {"\x1b[A\x1bOB\x1b[1;5C\x1b[Z\x1b[5~\x1b[3;2~\x1b[24~", "up down ctrl+right shift+tab pageup shift+delete f12"},
      {"\x1bp\x1b\r\x1b\x1b[A\x1b[1;3B\x1b\x1b[1;5C", "alt+p alt+enter alt+up alt+down ctrl+alt+right"},
      {"\x1b[13;2u\x1b[27;5;13~", "shift+enter ctrl+enter"},
      {"a\x1b]11;rgb:0/0/0\x1b\\\x1b[?62;4c\x1b[99~\xff"
       "b",
       "a b"},
  };
  for (const auto& [bytes, names] : cases) {
    EXPECT_EQ(names_of(KeyParser().feed(bytes)), names);
    // One parser takes all the bytes one at a time, since the start of a sequence is remembered
    // only inside it.
    KeyParser parser;
    std::vector<InputEvent> events;
    for (const char byte : bytes) std::ranges::copy(parser.feed({&byte, 1}), std::back_inserter(events));
    EXPECT_EQ(names_of(events), names);
  }
}

TEST(KeyParser, APauseTellsEscFromAltButDoesNotEndAPaste) {
  KeyParser parser;
  EXPECT_THAT(parser.feed("\x1b"), ElementsAre());
  EXPECT_EQ(parser.patience(), 30ms);
  EXPECT_EQ(names_of(parser.flush()), "escape");
  EXPECT_THAT(parser.feed("\x1b\x1b"), ElementsAre());
  EXPECT_EQ(names_of(parser.flush()), "escape escape");

  // The end marker of the paste is cut in two, and the flush between the halves must not end the
  // paste. Line endings become "\n", and the colour sequence is dropped.
  EXPECT_THAT(parser.feed("\x1b[200~one\r\n\x1b[31mtwo\r\x1b[20"), ElementsAre());
  EXPECT_THAT(parser.flush(), ElementsAre());
  EXPECT_THAT(parser.feed("1~x"), ElementsAre(InputEvent(Key{"paste", "one\ntwo\n"}), InputEvent(Key{"x", "x"})));
}

TEST(KeyParser, ReadsTheMouse) {
  using enum Mouse::Action;
  const std::vector<InputEvent> expected = {Mouse{press, 2, 3},      Mouse{drag, 4, 3, 2}, Mouse{release, 4, 3},
                                            Mouse{wheel_down, 0, 0}, Mouse{hover, 8, 8},   CursorReport{11}};
  // The terminal counts cells from 1 and the events from 0: 3;4 becomes (2, 3), and row 12 becomes
  // 11.
  EXPECT_EQ(KeyParser().feed("\x1b[<0;3;4M\x1b[<34;5;4M\x1b[<0;5;4m\x1b[<65;1;1M\x1b[<35;9;9M\x1b[12;1R"), expected);
}

TEST(KeyBindings, TheLastEnabledBindingActs) {
  std::string log;
  bool enabled = false;
  KeyBindings keys;
  keys.bind("a", [&] { log += '1'; });
  // The condition is asked at each dispatch, so the first "a" goes to the binding above and the
  // second to this one.
  keys.bind("a", [&] { log += '2'; }, [&] { return enabled; });
  keys.bind("ctrl+x ctrl+e", [&] { log += 'E'; });
  keys.bind_other([&](const Key& key) { log += key.name; });
  keys.dispatch({"a"});
  enabled = true;
  for (const char* name : {"a", "ctrl+x", "ctrl+e", "ctrl+x", "z"}) keys.dispatch({name});
  EXPECT_EQ(log, "12Ez");
}

TEST(TextInput, WrapsOverRowsBehindItsPromptAndKeepsTheCursorInView) {
  const auto draw = [](const TextInput& input, int rows) {
    Frame frame;
    frame.grid = Grid(10, rows);
    const Theme theme;
    const StyleSheet sheet;
    input.draw_wrapped(Canvas(frame, {10, rows}, sheet, theme), Text("› "), Text("type…"), true);
    return std::pair{frame.grid.picture(), frame.grid.cursor};
  };
  TextInput input(true);
  EXPECT_EQ(draw(input, 1).first, Strings{"› type…"});
  input.set_text("abcdefghijklmnop");
  // A row holds 7 letters behind the two cells of the prompt, so 16 letters take 7, 7 and 2.
  EXPECT_EQ(input.wrapped_height(10, 2, 5), 3);
  EXPECT_EQ(input.wrapped_height(10, 2, 2), 2);
  const auto [shown, cursor] = draw(input, 2);
  // The first row has scrolled away, and the prompt moves to the first row that is shown.
  EXPECT_THAT(shown, ElementsAre("› hijklmn", "  op"));
  EXPECT_EQ(cursor, (Point{4, 1}));
  input.set_text("one\ntwo");
  EXPECT_THAT(draw(input, 3).first, ElementsAre("› one", "  two", ""));
}

TEST(TextInput, EditsByClusterAndWord) {
  // An emoji with its skin tone goes in one backspace. Alt+backspace stops at the slash, ctrl+w
  // only at the blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab👍🏽\x7f", "ab|"},
      {"one two/three\x1b\x7f", "one two/|"},
      {"one two/three\x17\x01\x19", "two/three|one "},
      {"one two\x1b"
       "b\x1b[D\x0b",
       "one|"},
      {"\x7f\x1b[3~\x1b[200~a\nb\x1b[201~", "a b|"},
  };
  for (const auto& [bytes, expected] : cases) {
    TextInput input;
    for (const InputEvent& event : KeyParser().feed(bytes)) input.handle(std::get<Key>(event));
    EXPECT_EQ(std::string(input.text()).insert(input.cursor(), "|"), expected);
  }
}

}  // namespace
}  // namespace qorvane::tui
