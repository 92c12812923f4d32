/*
 * Learns whether the terminal's background is dark or light by sending it an escape query and
 * judging the colour in the reply, with COLORFGBG to fall back on. detect_background runs the
 * chain and keeps the result in one locked state that all threads share. The first caller
 * publishes an event and asks; callers who come meanwhile wait for that event and read the stored
 * result. What the person typed while the reply was being read is kept there too, until
 * take_typeahead hands it over.
 */
#include "ui/background.hpp"

#include <unistd.h>

#include "base/env.hpp"
#include "base/event.hpp"
#include "base/locked.hpp"
#include "base/regex.hpp"
#include "base/scope.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "terminal/arbiter.hpp"
#include "tui/fit.hpp"
#include "tui/screen.hpp"

namespace qorvane::ui {
namespace {

using tui::ThemeMode;

// Both waits count from the moment of asking. Silence ends the wait after 400 ms; if a first chunk
// comes at 300 ms, 700 ms remain for the rest.
constexpr Seconds first_byte_wait = 400ms;
constexpr Seconds total_wait = 1s;
/// Every terminal answers the second question, so its answer ends the wait whether or not the first was understood.
constexpr std::string_view background_then_attributes = "\x1b]11;?\a\x1b[c";

struct Detection {
  std::optional<Event> answered;  ///< set once the answer, or the silence, of the last question is in
  std::optional<ThemeMode> background;
  std::string typeahead;
};
Locked<Detection>& detection() {
  static Locked<Detection> state;
  return state;
}

std::string read_reply(terminal::TerminalSession& session) {
  static const Regex attributes(R"(\x1b\[\?[0-9;]*c)");
  const TimePoint asked = Clock::now();
  std::string reply;
  // The whole reply is tested after each chunk, since one answer may arrive split over several
  // reads.
  while (!attributes.test(decode_lossy(reply))) {
    const Seconds remaining = (reply.empty() ? first_byte_wait : total_wait) - elapsed_since(asked);
    // Past the wait, what has already come is still read, once: a thread that ran late is not left unanswered.
    const bool late = remaining <= 0s;
    const auto chunk = session.read_bytes(late ? Seconds(0) : remaining);
    if (!chunk || chunk->empty()) break;
    reply += *chunk;
    if (late) break;
  }
  return reply;
}

// Undoes the sRGB curve, so that the weights in classify apply to linear light: 0.5 becomes about
// 0.21.
double linear(double channel) {
  return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<Rgb> parse_background_reply(std::string_view reply) {
  static const Regex color(R"(\x1b\]11;rgba?:([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4}))");
  const std::string text = decode_lossy(reply);
  const auto match = color.search(text);
  if (!match) return std::nullopt;
  const auto channel = [&](size_t group) {
    const std::string digits = match->str(group);
    // Divides by the largest value that this many digits can hold, so "ff" and "ffff" both give 1,
    // and "80" gives 128/255, about 0.5.
    return std::stoi(digits, nullptr, 16) / (std::pow(16.0, digits.size()) - 1);
  };
  return Rgb{channel(1), channel(2), channel(3)};
}

ThemeMode classify(const Rgb& background) {
  const double luminance =
      0.2126 * linear(background.red) + 0.7152 * linear(background.green) + 0.0722 * linear(background.blue);
  // A grey of 0.5 has luminance 0.21 and counts as light; a grey of 0.4 has 0.13 and counts as
  // dark.
  return luminance > 0.18 ? ThemeMode::light : ThemeMode::dark;
}

std::optional<ThemeMode> from_colorfgbg(std::string_view value) {
  // Takes what follows the last semicolon: "15;0" gives 0, which is dark. Without a semicolon,
  // rfind's npos plus one wraps to 0 and the whole value is read.
  const int64_t color = parse_int(value.substr(value.rfind(';') + 1)).value_or(-1);
  if (color < 0 || color > 15) return std::nullopt;
  return color == 7 || color == 15 ? ThemeMode::light : ThemeMode::dark;
}

std::string typed_during_probe(std::string_view reply) {
  // Removes whole escape sequences, not just the escape byte: an arrow key pressed between "l" and
  // "s" leaves "ls", not "l[As".
  static const Regex sequences(R"(\x1b(?:\][^\x07\x1b]*(?:\x07|\x1b\\)|\[[0-9;?]*[ -/]*[@-~]|O.|[^\n\x1b]?)|\x{FFFD})");
  return tui::sanitize(normalize_newlines(sequences.replace(decode_lossy(reply), "")));
}

std::string query_terminal() {
  std::string reply;
  if (env::get("TERM").empty() || !tui::screen().is_terminal() || isatty(STDOUT_FILENO) != 1) return reply;
  best_effort("probe the terminal background", [&] {
    auto session = terminal::hold("theme-probe", {.timeout = 500ms, .raw_bytes = true});
    if (!session.interactive()) return;
    tui::screen().control(background_then_attributes);
    reply = read_reply(session);
  });
  return reply;
}

std::optional<ThemeMode> detect_background(bool refresh, const std::function<std::string()>& query) {
  const Event answered;
  // Checking for an earlier question and publishing this one happen under one lock, so two first
  // callers cannot both ask. The lock is released before the wait.
  if (auto asked = [&]() -> std::optional<Event> {
        const auto state = detection().lock();
        if (state->answered && !refresh) return state->answered;
        state->answered = answered;
        return std::nullopt;
      }()) {
    asked->wait();  // a question asked ahead is answered within its own time-out
    return known_background();
  }
  // Runs even when the query throws, so that waiting callers are not left hanging. Being declared
  // before `state`, it fires after the result is stored and the lock released.
  const ScopeExit done([&] { answered.set(); });
  const std::string reply = query();
  const auto color = parse_background_reply(reply);
  const auto state = detection().lock();
  // Appended, so that a second probe does not lose what was typed during the first.
  if (!reply.empty()) state->typeahead += typed_during_probe(reply);
  state->background = color ? classify(*color) : from_colorfgbg(env::get("COLORFGBG"));
  return state->background;
}

void detect_background_ahead() {
  run_in_background("theme-probe", [] { best_effort("ask the terminal's background", [] { detect_background(); }); });
}

std::optional<ThemeMode> known_background() { return detection().lock()->background; }

std::string take_typeahead() { return std::exchange(detection().lock()->typeahead, ""); }

}  // namespace qorvane::ui
