#pragma once

#include "commands/completion/typed_words.hpp"
#include "tui/editor/completion.hpp"

namespace qorvane::commands {

/// Programs and builtins for the first word; for later ones what bash's completion definitions offer, else, on Tab,
/// file names. Those definitions run programs in the working directory, so unasked they run only in a trusted project.
tui::Completions complete_shell_line(const TypedWords& typed, tui::CompletionTrigger trigger);

}  // namespace qorvane::commands
