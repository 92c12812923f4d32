#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "tui/keys.hpp"

namespace qorvane::tui {

/// Notes that a key which types something was read, by whatever reads the keyboard. A question that opens next
/// counts that key as typing.
void note_typing(TimePoint at = Clock::now());
std::optional<TimePoint> last_typing();

/// The one rule by which a question tells a deliberate answer from typing. A key that types something answers only
/// when it stands alone: no other such key came within `gap` before it, and none follows within `gap`. Anything else
/// is a burst of text: it answers nothing, an Enter within it (or on the very heels of a lone key) submits nothing,
/// nor does the first Enter after it, however late, which ends the sentence as a line would end; and its text is handed
/// back to where the person was typing (`keep_typed`). Keys typed before the question was shown, or within `grace` of
/// it, are typing too, and an Enter within the grace, or `together` with any key before it, submits nothing. Keys that
/// type nothing (Esc, arrows, Enter alone) pass to the question as they are.
class DeliberateKeys {
 public:
  static constexpr Seconds gap = std::chrono::milliseconds(300);
  static constexpr Seconds grace = std::chrono::milliseconds(250);
  /// Closer than this, two keys came in one read (a paste, or a program typing): no hand presses a key and then
  /// Enter so fast, and an Enter so close to a key confirms nothing.
  static constexpr Seconds together = std::chrono::milliseconds(25);

  enum class Kind {
    held,    ///< a lone key, which answers at `settle` unless another follows
    text,    ///< part of a burst, kept
    answer,  ///< `key` answers now: a held key that Enter confirmed
    other,   ///< for the question to handle
  };
  struct Verdict {
    Kind kind = Kind::other;
    std::optional<Key> key;
  };

  /// `shown` is when the question appeared; what was typed just before it counts.
  explicit DeliberateKeys(TimePoint shown = Clock::now());

  Verdict press(const Key& key, TimePoint now = Clock::now());
  /// For a question that a typed line answers (a yes, a name typed to confirm): what typing from before the
  /// question or within its `grace` brought is no part of the answer (`text`, kept); an Enter submits the line
  /// (`answer`) only after the grace and not `together` with the key before it, and otherwise submits nothing
  /// (`text`); every other key is the line's (`other`).
  Verdict press_in_line(const Key& key, TimePoint now = Clock::now());
  /// Takes the keys typed before the question appeared that wait for the next reader (`add_typeahead`), for a
  /// question that reads the terminal itself: their text is typing, kept, and an Enter among them submits nothing.
  /// Keys that neither type nor submit wait on.
  void take_typed_ahead(TimePoint now = Clock::now());
  /// The held key, once it has stood alone for the whole gap.
  std::optional<Key> settle(TimePoint now = Clock::now());
  /// The held key at once, for a key that only moves about and need not wait; the next key is still judged by it.
  std::optional<Key> release() { return std::exchange(held_, std::nullopt); }
  /// When `settle` is next worth asking; none while no key is held.
  std::optional<TimePoint> due() const;
  /// Whether a burst is going on: what comes now is typing.
  bool typing(TimePoint now = Clock::now()) const;
  /// Counts a key taken out (by `settle` or an answer) as typing after all: its question changed under it.
  void keep(std::string_view text) { text_ += text; }
  /// The text typed so far, a key still held included, taken out.
  std::string take_text();
  const std::string& text() const { return text_; }
  bool held() const { return held_.has_value(); }

 private:
  TimePoint shown_;
  std::optional<TimePoint> last_;      ///< the last key that typed something, here or before the question
  std::optional<TimePoint> last_key_;  ///< the last key of any kind pressed here
  std::optional<Key> held_;
  TimePoint held_at_;
  std::string text_;
  bool in_sentence_ = false;  ///< text was typed, and nothing since has ended it
};

/// The rule of a screen whose single keys act (a browser's, an outline's), built on `DeliberateKeys`. A key that acts
/// waits to stand alone; one that only moves acts at once, and a run of such keys browses; a key that means nothing
/// here, on the heels of others, shows that they were a sentence, and so does every key typed on after it: what was
/// typed from the run's start on is text, and nothing of it acts.
class ScreenKeys {
 public:
  enum class Role { acts, moves, nothing };
  enum class Kind {
    pass,    ///< for the screen to handle as it is
    held,    ///< a key that acts, waiting to stand alone (`settle`)
    answer,  ///< `key` acts now: a held key that Enter confirmed
    typed,   ///< `text` is typing, for wherever the person types
  };
  struct Verdict {
    Kind kind = Kind::pass;
    std::optional<Key> key;
    std::string text;
  };

  Verdict press(const Key& key, Role role, TimePoint now = Clock::now());
  /// Presses `key` and does what its verdict asks: `hold` for a key that waits to stand alone (the caller settles
  /// it after `DeliberateKeys::gap`), `act` with a key that acts now, `type` with typing; false leaves the key to
  /// the screen as it is.
  template <class Hold, class Act, class Type>
  bool take(const Key& key, Role role, TimePoint now, Hold&& hold, Act&& act, Type&& type) {
    const Verdict verdict = press(key, role, now);
    switch (verdict.kind) {
      case Kind::held:
        hold();
        return true;
      case Kind::answer:
        act(*verdict.key);
        return true;
      case Kind::typed:
        type(verdict.text);
        return true;
      case Kind::pass:
        return false;
    }
    return false;
  }
  std::optional<Key> settle(TimePoint now = Clock::now()) { return keys_.settle(now); }
  bool held() const { return keys_.held(); }
  /// The rule's own keys, for a line that typing opened.
  DeliberateKeys& keys() { return keys_; }

 private:
  DeliberateKeys keys_;
  bool in_sentence_ = false;  ///< the keys typed now are text, whatever they would do alone
  std::string browsed_;       ///< the text of the run of keys that moved about just now
};

/// The one rule by which a card tells a click on one of its buttons or rows from other mouse events: the main
/// button pressed on a target after the card's first `DeliberateKeys::grace`, and released on that same target.
/// A release alone (a drag that began elsewhere), another button (a middle click that pastes, a right click that
/// asks for a menu) and a wheel answer nothing.
class DeliberateClicks {
 public:
  explicit DeliberateClicks(TimePoint shown = Clock::now()) : shown_(shown) {}

  /// Takes every mouse event over `target` (empty where no button lies); true for the release that ends a click.
  bool clicked(const Mouse& mouse, std::string_view target, TimePoint now = Clock::now());

 private:
  TimePoint shown_;
  std::optional<std::string> pressed_;
};

/// Hands text typed at a question to whatever reads the keyboard next (the prompt, or the line typed during a turn),
/// where it stays unsent.
void keep_typed(std::string_view text);

}  // namespace qorvane::tui
