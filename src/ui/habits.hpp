#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

/// Where a line is read: at the prompt, at the prompt of an instance inside another's sub-terminal (whose /quit goes
/// back to the other), typed while a turn runs, or read as a line while a turn runs (a pipe, or a terminal that is not
/// interactive), where no Esc reaches the turn.
enum class HabitPlace { prompt, nested_prompt, turn, line_turn };

/// What a line that other terminal programs take for leaving, saving or asking for help is answered with, in place of
/// reaching the model; none for any other line. Lines the shell itself takes at the prompt (`exit`, `help`) are the
/// shell's there; while a turn runs nothing reaches the shell, so they are answered too, as are the program's own
/// ways out, which only the prompt runs.
std::optional<std::string> habit_answer(std::string_view line, HabitPlace place);

}  // namespace qorvane::ui
