/*
 * Builds and paints the status rows shown while a model or a tool is at work. activity_status and
 * thinking_status fix a start time and give paint a painter that works the rows out anew from the
 * elapsed time and the current state, so the animation keeps no counter of its own. Both kinds of
 * rows take their first line from status_heading. The display lasts as long as the returned
 * ScopeExit, so the caller must hold on to it.
 */
#include "engine/live_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/activity.hpp"
#include "runtime/model_window.hpp"
#include "tui/fit.hpp"
#include "tui/live.hpp"
#include "tui/symbols.hpp"
#include "tui/widgets.hpp"
#include "ui/status_cache.hpp"
#include "work/modes.hpp"

namespace qorvane::engine {
namespace {

using Painter = std::function<tui::Block()>;

// Colours the characters that the band is not passing over.
constexpr std::string_view shimmer_base = "#1f7a3f";
using ShimmerBand = std::array<std::string_view, 8>;
// Indexed by the distance behind the band's head, with the strongest colour at index 4.
constexpr ShimmerBand band_on_dark{"#2ea043", "#3fb950", "#4ade80", "#7ee787",
                                   "#b7f7c0", "#7ee787", "#4ade80", "#3fb950"};
// Darkens towards the middle instead, since on a light background the darker colour stands out.
constexpr ShimmerBand band_on_light{"#176f2c", "#116329", "#044f1e", "#003d16",
                                    "#002d11", "#003d16", "#044f1e", "#116329"};
constexpr double shimmer_chars_per_second = 14;
constexpr int wide_row_cells = 72;
constexpr Seconds activity_delay = 350ms;
constexpr Seconds slow_thinking = 15s;

/// The first prefix that matches wins.
constexpr auto activity_verbs = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"shell.", "Running"},
    {"terminal.", "Running"},
    {"test.", "Testing"},
    {"fs.read", "Reading"},
    {"fs.grep", "Searching"},
    {"fs.glob", "Searching"},
    {"fs.list", "Reading"},
    {"fs.ls", "Reading"},
    {"fs.", "Editing"},
    {"web.", "Searching"},
    {"browser.", "Browsing"},
    {"image.", "Looking"},
    {"agent.", "Delegating"},
    {"task.", "Planning"},
});

/// Longest first. A hint cut mid-word would read as the very freeze that it denies.
constexpr std::array slow_thinking_hints{
    "Thinking effort is {gear} - the model may think for several minutes before answering. Please don't interrupt.",
    "Thinking effort is {gear} - this can take minutes. Please don't interrupt.",
    "{gear} effort - minutes of thinking is normal. Don't interrupt.",
    "{gear} effort - thinking, minutes is normal.",
    "{gear} effort - still thinking.",
};

// One cell less than the console, but at least 20: 80 gives 79, and 10 gives 20.
int row_width(int console_width) { return std::max(20, console_width - 1); }

// Only "off" and "detail" are special; any other setting gives one row.
size_t preview_row_count() {
  const std::string preview = foundation::config_text("stream_preview");
  if (preview == "off") return 0;
  return preview == "detail" ? 3 : 1;
}

// Sanitized before it is cropped, so the width is measured on the text that is shown. The text
// gets two cells less than the row.
tui::Text preview_row(std::string_view text, int width) {
  return tui::Text(tui::crop_cells(tui::sanitize(text), width - 2), "muted").no_wrap();
}

/// The last `count` lines, padded with empty ones above.
Strings last_lines(std::string_view text, size_t count) {
  // Filled from the bottom up: "a\nb\nc\n" with a count of 2 gives "b" and "c", and "a" alone
  // gives an empty line and "a".
  Strings lines(count);
  // Otherwise a reply that has just ended a line would show an empty last row.
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // Without a line break this is npos, and npos + 1 wraps to 0, so the line is all the text that
    // is left.
    const size_t line_break = text.rfind('\n');
    *line = text.substr(line_break + 1);
    if (line_break == text.npos) break;
    text = text.substr(0, line_break);
  }
  return lines;
}

// Empty unless `detail` is on. Configured "high" and served "medium" shows both with an arrow
// between; if they agree, or nothing was reported, only the configured one shows.
std::string gear_label(const std::string& served) {
  if (!foundation::config_flag("detail")) return {};
  const std::string configured = foundation::config_text("reasoning_effort");
  return served.empty() || served == configured ? configured : configured + tui::symbols::ARROW_R + served;
}

/// Paints in the console's open status region, else in a live display that `pause_activity_status` can end.
ScopeExit paint(tui::Console& console, const std::string& label, TimePoint started, Painter painter) {
  struct Scopes {
    ScopeExit outer;
    ScopeExit inner;
  };
  auto scopes = std::make_shared<Scopes>();
  if (const auto region = console.region()) {
    scopes->outer = region->name_work(label, started);
    scopes->inner = region->show_status(std::move(painter));
  } else {
    // Both copies of `stop` share one Live, so the end of the scope and an early pause act on the
    // same display.
    const auto stop = [live = std::make_shared<tui::Live>(console, std::move(painter))] { live->stop(); };
    scopes->outer = ScopeExit(stop);
    scopes->inner = runtime::set_active_activity(stop);
  }
  return ScopeExit([scopes] {
    // Undone in the reverse order of the setup above.
    scopes->inner.run();
    scopes->outer.run();
  });
}

}  // namespace

tui::Text shimmer_label(std::string_view label, Seconds elapsed) {
  if (foundation::config_text("theme") == "mono") return tui::Text(label);
  const ShimmerBand& shimmer_band =
      tui::console().theme()->mode() == tui::ThemeMode::light ? band_on_light : band_on_dark;
  // Split by code point, because cutting the UTF-8 bytes one at a time would break characters such
  // as "…".
  const std::u32string chars = to_utf32(label);
  // The cycle is the label's length plus the band's, so the band runs off the end before it starts
  // again. For 9 characters it is 17: after 1s the head is at 14, and only the characters at index
  // 7 and 8 are lit.
  const double head =
      std::fmod(elapsed.count() * shimmer_chars_per_second, static_cast<double>(chars.size() + shimmer_band.size()));
  tui::Text text;
  for (size_t index = 0; index < chars.size(); ++index) {
    const double distance = head - static_cast<double>(index);
    // These bounds also keep the index valid: a distance of 7.9 is cut to 7, the last entry.
    const bool lit = distance >= 0 && distance < static_cast<double>(shimmer_band.size());
    text.add(to_utf8(chars.substr(index, 1)),
             lit ? fmt::format("bold {}", shimmer_band.at(static_cast<size_t>(distance))) : shimmer_base);
  }
  return text;
}

std::string live_status_model() {
  const std::string chosen = runtime::model_key();
  return chosen.empty() ? ui::status_cache().lock()->model : chosen;
}

tui::Text status_heading(std::string_view label, Seconds elapsed, int width, std::string_view gear) {
  Strings facts{fmt::format(" {:.1f}s", elapsed.count())};
  // Narrower rows keep just the label and the seconds.
  if (width >= wide_row_cells) {
    facts.insert(facts.end(),
                 {or_default(live_status_model(), "—"), std::string(gear), work::modes::active_mode_label()});
  }
  tui::Text message = shimmer_label(label, elapsed);
  message.add(join_present(facts, fmt::format(" {} ", tui::symbols::BULLET)), "muted");
  return tui::spinner(message, elapsed).no_wrap();
}

std::string_view activity_verb(std::string_view tool_name) {
  // "fs.write" matches none of the narrower "fs." entries and gets "Editing" from the general one
  // after them.
  for (const auto& [prefix, verb] : activity_verbs) {
    if (tool_name.starts_with(prefix)) return verb;
  }
  return "Working";
}

std::string slow_thinking_hint(std::string_view gear, Seconds elapsed, bool has_reply, int width) {
  if (has_reply || !is_one_of(gear, {"high", "max"}) || elapsed < slow_thinking) return {};
  std::string hint;
  for (const char* phrasing : slow_thinking_hints) {
    // Measured with the gear filled in, as its name adds to the length. If no phrasing fits, the
    // loop ends with the shortest, which preview_row then crops.
    hint = replace_all(phrasing, "{gear}", gear);
    if (width <= 0 || std::ssize(hint) <= width) break;
  }
  return hint;
}

tui::Block activity_rows(std::string_view label, std::string_view detail, Seconds elapsed, int console_width) {
  if (elapsed < activity_delay) return {};
  const int width = row_width(console_width);
  tui::Group rows({status_heading(label, elapsed, width)});
  if (!detail.empty() && preview_row_count() > 0) rows.add(preview_row(collapse_spaces(detail), width));
  return rows;
}

tui::Block thinking_rows(const StreamState& stream, Seconds elapsed, int console_width) {
  const int width = row_width(console_width);
  const bool writing = !stream.reply.empty();
  // A call whose arguments stream in is named: its label would otherwise say "Writing…" for as long as they take.
  const std::string label = !stream.command.empty() ? fmt::format("Preparing {}…", stream.command)
                            : writing               ? "Writing…"
                                                    : "Thinking…";
  tui::Group rows({status_heading(label, elapsed, width, gear_label(stream.gear))});
  // The number of lines is fixed by the setting, so the rows keep their height while the reply
  // grows.
  Strings preview = last_lines(stream.reply, preview_row_count());
  // Until the reply starts, the lowest row is free for the hint. The list is empty when the
  // preview is off, and back() must not be called on it then.
  if (!writing && !preview.empty()) preview.back() = slow_thinking_hint(stream.gear, elapsed, writing, width - 2);
  for (const std::string& line : preview) rows.add(preview_row(line, width));
  return rows;
}

ScopeExit activity_status(tui::Console& console, std::string_view tool_name, std::string detail) {
  const std::string label = fmt::format("{}…", activity_verb(tool_name));
  const TimePoint started = Clock::now();
  // The console is held by reference and must outlive the scope; the label and the detail are
  // owned by the painter. The width is read at each paint, so a resize is followed.
  return paint(console, label, started, [&console, label, detail = std::move(detail), started] {
    return activity_rows(label, detail, elapsed_since(started), console.width());
  });
}

ScopeExit thinking_status(tui::Console& console, std::shared_ptr<const Locked<StreamState>> stream) {
  const TimePoint started = Clock::now();
  // The painter shares ownership of the stream and reads it at each paint. The row's label can
  // therefore move on to "Writing…", while the name given to paint stays "Thinking…".
  return paint(console, "Thinking…", started, [&console, stream = std::move(stream), started] {
    return thinking_rows(stream->get(), elapsed_since(started), console.width());
  });
}

}  // namespace qorvane::engine
