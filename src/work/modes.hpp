#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

/// Working modes: the built-in ones and those of the project's `.qorvane/modes.json`.
namespace qorvane::work::modes {

enum class AutoApprove { none, writes, commands, all };
std::string_view to_string(AutoApprove posture);
std::optional<AutoApprove> parse_auto_approve(std::string_view text);

struct Mode {
  std::string name;
  std::string description;
  std::string instructions;
  std::optional<Strings> allowed_tools;  ///< names or globs; none: all
  Strings denied_tools;                  ///< wins over the allowed ones
  AutoApprove auto_approve = AutoApprove::none;
  std::optional<Seconds> auto_confirm;  ///< a question confirms itself after this long
  std::optional<Seconds> delete_auto_confirm;
  bool step = false;  ///< a turn pauses after every step
  bool builtin = false;

  bool allows(std::string_view tool) const;
  /// Whether it blocks every tool that changes files or runs something.
  bool is_read_only() const;
};

/// The built-in modes in their order, then the project's by name.
std::vector<Mode> list_modes();
/// "act" unless another is chosen and still exists.
Mode get_active_mode();
/// Switches and remembers the choice for this terminal.
Outcome activate(const std::string& name);
/// Switches for this run only.
Outcome set_session_mode(const std::string& name);

Outcome create_mode(const Mode& mode);
Outcome delete_mode(const std::string& name);
/// The tools that only look, and those that keep the model's own books.
Strings read_only_tools();

bool is_read_only_mode();
AutoApprove get_auto_approve();
std::optional<Seconds> get_auto_confirm_timeout(bool destructive);
/// The active mode's header, instructions and restrictions, for the system prompt.
std::string render_prompt_section();

/// "PLAN" in plan mode, else the active mode's name in capitals.
std::string active_mode_label();

}  // namespace qorvane::work::modes
