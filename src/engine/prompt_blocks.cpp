/*
 * Supplies prompt texts from data files, filling the command-line template with the host and the
 * shell.
 */
#include "engine/prompt_blocks.hpp"

#include <fmt/format.h>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "gateway/device.hpp"

namespace qorvane::engine {

std::string shell_name() {
  const std::string shell = env::get("SHELL", "/bin/bash");
  // Matches anywhere in the path; a shell such as fish is reported as "sh".
  if (contains(shell, "bash")) return "bash";
  return contains(shell, "zsh") ? "zsh" : "sh";
}

std::string generate_cli_prop_template() {
  // Filled on the first call and then kept, so a later change of SHELL has no effect.
  static const std::string text =
      fill(data_text("prompts/engine/cli_template.md"), {{"system", gateway::host_label()}, {"shell", shell_name()}});
  return text;
}

std::string prompt_block(std::string_view name) { return data_prompt(fmt::format("prompts/engine/{}.md", name)); }

}  // namespace qorvane::engine
