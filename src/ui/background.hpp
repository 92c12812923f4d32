#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tui/theme.hpp"

/// Finding out whether the terminal's background is dark or light.
namespace qorvane::ui {

/// Channels from 0 to 1.
struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
};

std::optional<Rgb> parse_background_reply(std::string_view reply);
tui::ThemeMode classify(const Rgb& background);
std::optional<tui::ThemeMode> from_colorfgbg(std::string_view value);
/// The printable text and line ends among the terminal's answers.
std::string typed_during_probe(std::string_view reply);

/// Asks for the background colour and returns all that arrived; empty when there is no terminal to ask.
std::string query_terminal();
/// Dark, light, or no value when nothing tells. The terminal is asked once, or again with `refresh`; a caller who
/// comes while the question is out waits for its answer.
std::optional<tui::ThemeMode> detect_background(bool refresh = false,
                                                const std::function<std::string()>& query = query_terminal);
/// Asks on a thread of its own, so that the terminal answers while start-up goes on.
void detect_background_ahead();
/// The last result, without asking.
std::optional<tui::ThemeMode> known_background();
/// Takes and clears the text typed during the probes so far.
std::string take_typeahead();

}  // namespace qorvane::ui
