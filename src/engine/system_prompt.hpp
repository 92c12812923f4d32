#pragma once

#include <string>

#include "base/json.hpp"
#include "context/live_state.hpp"

/// The system prompt, built anew for each step so that edits take effect at once. It is the cached
/// prefix of every request: what changes from step to step goes into the live state instead.
namespace qorvane::engine {

class Turn;
struct Step;

/// What other areas contribute to a step's request. Whatever is empty is left out.
struct PromptParts {
  std::string global_memory = "(empty)";
  std::string persistent_memory;
  std::string skills;         ///< the catalogue
  std::string skill_context;  ///< the instructions of loaded skills
  Strings loaded_skills;      ///< their names
  std::string prompt_lab;
  std::string hosted_application;

  // From the turn's watchers; used in thread mode only.
  std::string critic_hook;
  std::string intent_hook;
  std::string understanding;
  std::string branch;

  // For the live state.
  std::string repair_note;
  std::string memory_highlight;
  std::string skill_highlight;
  std::string open_branches;
  Strings warnings;
};

struct SystemPrompt {
  std::string text;
  std::string sha256;
  /// Its labelled parts, for the context inspector.
  Json sections;
  Strings loaded_skills;
  /// The part of the live state that is gathered with the prompt.
  context::LiveStateInput live;
};

/// Also journals a prompt that differs from the previous step's, with the parts that caused it.
SystemPrompt assemble_system_prompt(Turn& turn, Step& step);

/// A prompt template filled as a step of the current agent would fill its slots, with `prompt_lab` as its Prompt Lab
/// section (put where the template has no slot for it), and the mode's section appended: what that agent would be
/// told, for a run outside its turns. Unredacted, and with no budget applied.
std::string render_for_current_agent(std::string_view template_text, std::string_view prompt_lab, const Json& session);

/// The `--append-system-prompt` text. Set before the first turn.
void set_startup_prompt_append(std::string_view text);

}  // namespace qorvane::engine
