/*
 * Plays timed key presses and mouse events and checks which of them count as an answer to a
 * question and which text is kept instead. Times are milliseconds after the question appeared.
 * play() moves a driven clock on so that held keys can settle, while play_line() hands each press
 * its time. The tables of cases go through these helpers, and each case gets a new DeliberateKeys
 * or DeliberateClicks, so that no held key or press carries over.
 */
#include "tui/deliberate_keys.hpp"

#include "base/event.hpp"
#include "tui/application.hpp"

namespace qorvane::tui {
namespace {

using std::chrono::milliseconds;

// The space bar is the one key here whose name differs from its text: the name is "space", the
// text stays " ".
Key typed(std::string text) { return {.name = text == " " ? "space" : text, .text = text}; }

struct Press {
  int at;  ///< milliseconds after the question appeared
  Key key;
};

/// The keys of `text`, one every `pace` milliseconds from `from`.
std::vector<Press> typing(std::string_view text, int from, int pace = 80) {
  // typing("yes", 1000) gives presses at 1000, 1080 and 1160. The text is cut by byte, so it has
  // to be ASCII.
  std::vector<Press> presses;
  for (const char c : text) {
    presses.push_back({from, typed(std::string(1, c))});
    from += pace;
  }
  return presses;
}

struct Outcome {
  std::string answer;  ///< the key that answered, or empty
  std::string kept;
};

/// Plays the presses on a driven clock, letting held keys settle as time passes, and a second of quiet after them.
Outcome play(const std::vector<Press>& presses, int typed_before = -1) {
  const TimePoint shown = Clock::now();
  // Earlier typing is noted before the keys object exists, as it would be when a question
  // interrupts someone. A negative value notes nothing.
  if (typed_before >= 0) note_typing(shown - milliseconds(typed_before));
  DeliberateKeys keys(shown);
  Outcome outcome;
  int now = 0;
  // Steps by a single millisecond and asks settle() at each, so a held key answers when its time
  // is up and not at the next press. If `until` is not after `now`, nothing runs: two presses at
  // 1000 get no chance to settle between them.
  const auto wait_until = [&](int until) {
    for (; now < until; ++now) {
      advance_clock(milliseconds(1));
      // The first answer stays. With x at 1000 and n at 1400, n settles too but does not replace
      // "x".
      if (const auto lone = keys.settle(); lone && outcome.answer.empty()) outcome.answer = lone->name;
    }
  };
  for (const Press& press : presses) {
    wait_until(press.at);
    const auto verdict = keys.press(press.key);
    // The name comes from the verdict and not from the press, as the key that answers can be an
    // earlier one: y at 1000 and Enter at 1100 must give "y".
    if (verdict.kind == DeliberateKeys::Kind::answer && outcome.answer.empty()) outcome.answer = verdict.key->name;
    // Keys handed on are listed behind one prefix: up and then Enter become "pass:up,enter". Once
    // a key has answered, nothing is added.
    if (verdict.kind == DeliberateKeys::Kind::other && (outcome.answer.empty() || outcome.answer.starts_with("pass:")))
      outcome.answer += (outcome.answer.empty() ? "pass:" : ",") + press.key.name;
  }
  // Without this quiet time a last lone key would still be held, and "a lone y" would end with no
  // answer.
  wait_until(now + 1000);
  outcome.kept = keys.take_text();
  return outcome;
}

// The times of `then` are not shifted: they too count from the question, so a later press needs a
// later time written out.
std::vector<Press> operator+(std::vector<Press> first, const std::vector<Press>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The cases fix the limits from both sides. Keys 250 ms apart are still one text, while keys 400
// ms apart stand alone. An Enter 100 ms after y confirms it, one 10 ms after does not. The Enter
// after a sentence is swallowed even 440 ms after its last letter, but a second Enter, or one that
// follows an arrow, is passed on.
TEST(DeliberateKeys, OnlyAKeyThatStandsAloneAnswers) {
  const Key enter{.name = "enter"};
  const Key backspace{.name = "backspace"};
  const struct {
    const char* what;
    std::vector<Press> presses;
    Outcome expected;
    // At 30, typing that goes on 40 ms after the question is a run with a gap of 70 ms, so "es
    // please" is kept whole.
    int typed_before = -1;
  } cases[] = {
      {"a lone y", {{1000, typed("y")}}, {"y", ""}},
      {"a lone N", {{600, typed("N")}}, {"N", ""}},
      {"a sentence at typing speed", typing("try again", 1000), {"", "try again"}},
      {"a slower hand", typing("yes", 1000, 250), {"", "yes"}},
      {"a sentence and its Enter", typing("/undo", 1000) + std::vector<Press>{{1420, enter}}, {"", "/undo"}},
      {"a sentence and a late Enter", typing("yes", 1000) + std::vector<Press>{{1600, enter}}, {"", "yes"}},
      {"a sentence, its Enter and another",
       typing("yes", 1000) + std::vector<Press>{{1600, enter}, {2500, enter}},
       {"pass:enter", "yes"}},
      {"a sentence, an arrow, then Enter",
       typing("yes", 1000) + std::vector<Press>{{1600, Key{.name = "up"}}, {1900, enter}},
       {"pass:up,enter", "yes"}},
      {"a key within the grace", {{100, typed("n")}}, {"", "n"}},
      {"typing that began before the question", typing("es please", 40), {"", "es please"}, 30},
      {"a key long after typing before it", {{1000, typed("y")}}, {"y", ""}, 200},
      {"a second key within the gap", {{1000, typed("y")}, {1250, typed("o")}}, {"", "yo"}},
      {"two lone keys", {{1000, typed("x")}, {1400, typed("n")}}, {"x", ""}},
      {"a lone key that Enter confirms", {{1000, typed("y")}, {1100, enter}}, {"y", ""}},
      {"a key and its Enter in one read", {{1000, typed("y")}, {1000, enter}}, {"", "y"}},
      {"a key and an Enter faster than a hand", {{1000, typed("y")}, {1010, enter}}, {"", "y"}},
      {"Enter alone", {{1000, enter}}, {"pass:enter", ""}},
      {"Enter as the question appeared", {{100, enter}}, {"", ""}},
      {"an arrow and Enter in one read", {{1000, Key{.name = "up"}}, {1000, enter}}, {"pass:up", ""}},
      {"an arrow, then Enter by hand", {{1000, Key{.name = "up"}}, {1200, enter}}, {"pass:up,enter", ""}},
      {"Esc", {{1000, Key{.name = "escape"}}}, {"pass:escape", ""}},
      {"a paste", {{1000, Key{.name = "paste", .text = "y"}}}, {"", "y"}},
      {"a burst read at once", {{1000, Key{.name = "text", .text = "yes"}}}, {"", "yes"}},
      {"text mended", typing("nah", 1000) + std::vector<Press>{{1250, backspace}}, {"", "na"}},
  };
  // The names bind by position, so they must follow the order of the struct's members.
  for (const auto& [what, presses, expected, typed_before] : cases) {
    SCOPED_TRACE(what);
    const Outcome outcome = play(presses, typed_before);
    EXPECT_EQ(outcome.answer, expected.answer);
    EXPECT_EQ(outcome.kept, expected.kept);
  }
}

/// A line typed in answer to a question: what the line submitted (nothing, if no Enter did) and what was kept.
struct LineOutcome {
  // No value means that no Enter got through, which differs from an Enter on an empty line.
  std::optional<std::string> submitted;
  std::string kept;
  bool operator==(const LineOutcome&) const = default;
};

// Letters gather in a line here rather than answer one by one, and the first Enter that is let
// through ends the play.
LineOutcome play_line(const std::vector<Press>& presses, int typed_before = -1) {
  const TimePoint shown = Clock::now();
  if (typed_before >= 0) note_typing(shown - milliseconds(typed_before));
  DeliberateKeys keys(shown);
  LineOutcome outcome;
  std::string line;
  for (const Press& press : presses) {
    const auto verdict = keys.press_in_line(press.key, shown + milliseconds(press.at));
    // This has to come before the check for Enter: an Enter in the same read as its y is held back
    // here and must not submit the line.
    if (verdict.kind == DeliberateKeys::Kind::text) continue;
    if (press.key.name == "enter") {
      outcome.submitted = line;
      break;
    }
    line += press.key.text;
  }
  outcome.kept = keys.take_text();
  return outcome;
}

TEST(DeliberateKeys, ALineTypedInAnswerTakesOnlyADeliberateEnter) {
  const Key enter{.name = "enter"};
  // Adds an Enter at `at`, counted from the question and not from the last press.
  const auto then = [](std::vector<Press> presses, int at) {
    presses.push_back({at, Key{.name = "enter"}});
    return presses;
  };
  const struct {
    const char* what;
    std::vector<Press> presses;
    LineOutcome expected;
    int typed_before = -1;
  } cases[] = {
      {"a y and then Enter", then(typing("y", 1000), 1150), {"y", ""}},
      {"a word at typing speed and its Enter", then(typing("yes", 1000), 1300), {"yes", ""}},
      {"a y and its Enter in one read", {{1000, typed("y")}, {1000, enter}}, {std::nullopt, ""}},
      {"a paste and its Enter", {{1000, Key{.name = "paste", .text = "y"}}, {1005, enter}}, {std::nullopt, ""}},
      {"a paste, then Enter by hand", {{1000, Key{.name = "paste", .text = "y"}}, {1400, enter}}, {"y", ""}},
      {"an Enter as the question appeared", {{40, enter}}, {std::nullopt, ""}},
      {"a y and Enter typed before the question", {{5, typed("y")}, {5, enter}}, {std::nullopt, "y"}, 20},
      {"a sentence begun before the question, then an answer",
       then(typing("yes do it", 40) + typing("n", 2000), 2200),
       {"n", "yes do it"},
       60},
  };
  for (const auto& [what, presses, expected, typed_before] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(play_line(presses, typed_before), expected);
  }
}

// Letters waiting in the queue become kept text and their Enter is dropped, while ctrl+c stays
// queued for whoever reads next.
TEST(DeliberateKeys, KeysTypedAheadForTheNextReaderAreKeptAndTheirEnterSubmitsNothing) {
  for (const Key& key : {typed("y"), typed("e"), typed("s"), Key{.name = "enter"}, Key{.name = "ctrl+c"}})
    add_typeahead(key);
  DeliberateKeys keys;
  keys.take_typed_ahead();
  EXPECT_EQ(keys.take_text(), "yes");
  const std::vector<Key> waiting = take_typeahead();
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].name, "ctrl+c");
}

TEST(DeliberateClicks, OnlyTheMainButtonPressedAndReleasedOnOneTargetClicks) {
  using enum Mouse::Action;
  struct Event {
    Mouse::Action action;
    // An empty string stands for a place beside every target.
    const char* target;
    int button = 0;
  };
  const struct {
    const char* what;
    std::vector<Event> events;
    bool clicks;
    // All events of a case share this time; at 100 ms the card is still too new for a click.
    int after_ms = 1000;
  } cases[] = {
      {"a click", {{press, "yes"}, {release, "yes"}}, true},
      {"a click held through a drag on the target", {{press, "yes"}, {drag, "yes"}, {release, "yes"}}, true},
      {"a release alone", {{release, "yes"}}, false},
      {"a drag that began beside the target", {{press, ""}, {drag, "yes"}, {release, "yes"}}, false},
      {"a press that ends on the other button", {{press, "yes"}, {release, "no"}}, false},
      {"a middle click", {{press, "yes", 1}, {release, "yes", 1}}, false},
      {"a right click", {{press, "yes", 2}, {release, "yes", 2}}, false},
      {"a right press released with the main button", {{press, "yes", 2}, {release, "yes"}}, false},
      {"a wheel", {{wheel_up, "yes"}, {wheel_down, "yes"}}, false},
      {"a press as the card appeared", {{press, "yes"}, {release, "yes"}}, false, 100},
      {"a second release", {{press, "yes"}, {release, "no"}, {release, "yes"}}, false},
  };
  for (const auto& [what, events, clicks, after_ms] : cases) {
    SCOPED_TRACE(what);
    const TimePoint shown = Clock::now();
    DeliberateClicks card(shown);
    bool clicked = false;
    for (const Event& event : events) {
      const Mouse mouse{.action = event.action, .button = event.button};
      // The call stands left of `||` so that the card sees every event. The other way round, the
      // events after a click would be skipped.
      clicked = card.clicked(mouse, event.target, shown + milliseconds(after_ms)) || clicked;
    }
    EXPECT_EQ(clicked, clicks);
  }
}

}  // namespace
}  // namespace qorvane::tui
