#include "tui/deliberate_keys.hpp"

#include <atomic>

#include "base/utf8.hpp"
#include "tui/application.hpp"

namespace qorvane::tui {
namespace {

std::atomic<TimePoint::rep> last_typed{0};

bool types(const Key& key) { return !key.text.empty(); }

}  // namespace

void note_typing(TimePoint at) { last_typed = at.time_since_epoch().count(); }

std::optional<TimePoint> last_typing() {
  const TimePoint::rep at = last_typed;
  return at == 0 ? std::nullopt : std::optional(TimePoint(TimePoint::duration(at)));
}

DeliberateKeys::DeliberateKeys(TimePoint shown) : shown_(shown), last_(last_typing()) {}

DeliberateKeys::Verdict DeliberateKeys::press(const Key& key, TimePoint now) {
  // An Enter this close to any key before it came with it: an arrow and Enter in one read, as a shell's history
  // reflex or a paste brings them, chooses nothing.
  const bool with_the_last = last_key_ && now - *last_key_ < together;
  last_key_ = now;
  if (types(key)) {
    // More than one character at once is a paste, or keys faster than any hand answers.
    const bool burst = typing(now) || now - shown_ < grace || char_count(key.text) > 1 || key.name == "paste";
    last_ = now;
    if (!burst) {
      if (held_) text_ += std::exchange(held_, std::nullopt)->text;
      held_ = key;
      held_at_ = now;
      return {Kind::held};
    }
    if (held_) text_ += std::exchange(held_, std::nullopt)->text;
    text_ += key.text;
    in_sentence_ = true;
    return {Kind::text};
  }
  if (key.name == "enter") {
    if (held_ && now - held_at_ < together) {
      text_ += std::exchange(held_, std::nullopt)->text;
      last_ = now;
      return {Kind::text};
    }
    if (held_) return {Kind::answer, std::exchange(held_, std::nullopt)};
    // Whoever types a sentence and then Enter meant a line: the Enter ends the sentence, and answers nothing. Nobody
    // has read a question in its first moments either: an Enter then was meant for what stood there before.
    const bool ends_sentence = std::exchange(in_sentence_, false) && !text_.empty();
    if (ends_sentence || with_the_last || typing(now) || now - shown_ < grace) return {Kind::text};
  }
  if (key.name == "backspace" && (held_ || !text_.empty())) {
    if (held_) {
      held_.reset();
    } else {
      text_.resize(previous_grapheme(text_, text_.size()));
    }
    return {Kind::text};
  }
  // A key that moves about, or any other that types nothing, shows that the sentence is over.
  in_sentence_ = false;
  return {Kind::other};
}

DeliberateKeys::Verdict DeliberateKeys::press_in_line(const Key& key, TimePoint now) {
  const bool early = now - shown_ < grace;
  const bool with_the_last = last_key_ && now - *last_key_ < together;
  last_key_ = now;
  if (types(key)) {
    // Typing that began before the question goes on until it pauses.
    const bool before = early || (!text_.empty() && typing(now));
    last_ = now;
    if (!before) return {Kind::other};
    text_ += key.text;
    return {Kind::text};
  }
  if (key.name != "enter") return {Kind::other};
  if (early || with_the_last || (last_ && now - *last_ < together)) return {Kind::text};
  return {Kind::answer};
}

void DeliberateKeys::take_typed_ahead(TimePoint now) {
  for (Key& key : take_typeahead()) {
    if (types(key)) {
      text_ += key.text;
      last_ = now;
    } else if (key.name != "enter") {
      add_typeahead(std::move(key));
    }
  }
}

std::optional<Key> DeliberateKeys::settle(TimePoint now) {
  if (!held_ || now - held_at_ < gap) return std::nullopt;
  return std::exchange(held_, std::nullopt);
}

std::optional<TimePoint> DeliberateKeys::due() const {
  if (!held_) return std::nullopt;
  return held_at_ + std::chrono::duration_cast<TimePoint::duration>(gap);
}

bool DeliberateKeys::typing(TimePoint now) const { return last_ && now - *last_ < gap; }

std::string DeliberateKeys::take_text() {
  in_sentence_ = false;
  if (held_) text_ += std::exchange(held_, std::nullopt)->text;
  return std::exchange(text_, {});
}

ScreenKeys::Verdict ScreenKeys::press(const Key& key, Role role, TimePoint now) {
  if (key.name == "enter" && !keys_.held()) return {};
  if (!keys_.typing(now)) in_sentence_ = false;
  if (role != Role::acts && types(key) && !keys_.held()) {
    const bool going_on = keys_.typing(now);
    keys_.press(key, now);
    keys_.release();
    keys_.take_text();
    if (going_on && (in_sentence_ || role == Role::nothing)) {
      in_sentence_ = true;
      return {Kind::typed, {}, std::exchange(browsed_, {}) + key.text};
    }
    browsed_ = (going_on ? browsed_ : "") + key.text;
    return {};
  }
  const auto verdict = keys_.press(key, now);
  switch (verdict.kind) {
    case DeliberateKeys::Kind::held:
      return {Kind::held};
    case DeliberateKeys::Kind::answer:
      return {Kind::answer, verdict.key};
    case DeliberateKeys::Kind::text:
      in_sentence_ = true;
      return {Kind::typed, {}, std::exchange(browsed_, {}) + keys_.take_text()};
    case DeliberateKeys::Kind::other:
      break;
  }
  return {};
}

bool DeliberateClicks::clicked(const Mouse& mouse, std::string_view target, TimePoint now) {
  using enum Mouse::Action;
  constexpr int main_button = 0;
  if (mouse.action == press) {
    const bool aimed = mouse.button == main_button && !target.empty() && now - shown_ >= DeliberateKeys::grace;
    pressed_ = aimed ? std::optional<std::string>(target) : std::nullopt;
    return false;
  }
  if (mouse.action != release) return false;
  const auto pressed = std::exchange(pressed_, std::nullopt);
  return pressed && mouse.button == main_button && *pressed == target;
}

void keep_typed(std::string_view text) {
  if (!text.empty()) add_typeahead({.name = "paste", .text = std::string(text)});
}

}  // namespace qorvane::tui
