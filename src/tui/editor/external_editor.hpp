#pragma once

#include <optional>
#include <string>

namespace qorvane::tui {

/// Lets the user edit a text in `$VISUAL`, `$EDITOR` or an editor of the system, on the process's terminal.
/// No value when there is no editor, or it failed.
std::optional<std::string> edit_externally(const std::string& text);

}  // namespace qorvane::tui
