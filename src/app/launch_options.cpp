/*
 * Turns parsed options into process-wide state in two passes. The early pass changes the working
 * directory first, so that relative paths given for the MCP configuration and the prompt file are
 * resolved from the new one, and it sets environment variables. The later pass hands over
 * settings, model, approval posture, mode, tool scope and prompt text. A bad value ends a pass
 * with a UsageError, and what its earlier steps have set by then is not rolled back here.
 */
#include "app/launch_options.hpp"

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "engine/system_prompt.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/origins.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "tools/mcp/config.hpp"
#include "tui/console.hpp"
#include "tui/fit.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::app {
namespace {

// A refused value arrives as a ValueError and an unknown key as a false result; both leave as a
// UsageError that names the key.
void apply_setting(const std::string& key, const std::string& value) {
  bool known = false;
  try {
    known = foundation::set_runtime_config(key, value);
  } catch (const ValueError& error) {
    throw UsageError(fmt::format("{}: {}", key, error.what()));
  }
  if (!known) throw UsageError(fmt::format("unknown setting: {} (see /config)", key));
}

void apply_settings(const Options& options) {
  for (const auto& item : options.config) {
    const auto [key, value] = split_once(item, "=");
    // `=dark` is refused for its blank key, while `theme=` goes on with an empty value, which
    // set_runtime_config then judges.
    if (!contains(item, "=") || is_blank(key)) throw UsageError("--config expects KEY=VALUE, got: " + item);
    apply_setting(trim(key), trim(value));
  }
  // The dedicated flags follow the --config items, so they have the last word on a shared key:
  // `--config max_loops=5 --max-loops 9` sets 5, then 9.
  if (!options.effort.empty()) apply_setting("reasoning_effort", options.effort);
  if (!options.max_loops.empty()) apply_setting("max_loops", options.max_loops);
  if (options.verbose) apply_setting("detail", "true");
  if (!options.theme.empty()) apply_setting("theme", options.theme);
  // After --theme, so that --no-color wins when both are given.
  if (options.no_color) apply_setting("theme", "mono");
}

/// What /mode offers: the modes, with the two variants of act after it.
Strings mode_choices() {
  // Serves the error text of apply_mode, which handles the two added names itself before it asks
  // set_session_mode.
  Strings names;
  for (const work::modes::Mode& mode : work::modes::list_modes()) {
    names.push_back(mode.name);
    if (mode.name == "act") names.insert(names.end(), {"act-always", "plan"});
  }
  return names;
}

// Plan is the act mode with planning armed on top, so `--plan --mode plan` is no conflict. With
// neither option the session's mode is left alone.
void apply_mode(const Options& options) {
  if (options.plan && !is_one_of(options.mode, {"", "plan"}))
    throw UsageError("--plan and --mode name two different modes");
  if (options.plan || options.mode == "plan") {
    work::modes::set_session_mode("act");
    work::plan_mode::arm_plan_mode();
  } else if (options.mode == "act-always") {
    work::modes::set_session_mode("act");
    // Set after apply_posture has run, so act-always replaces a level given with --auto-approve.
    work::set_startup_auto_approve(work::modes::AutoApprove::all);
  } else if (!options.mode.empty() && !work::modes::set_session_mode(options.mode)) {
    throw UsageError(fmt::format("Unknown mode: {} (available: {})", options.mode, join(mode_choices(), ", ")));
  }
}

void apply_posture(const Options& options) {
  if (options.yes && !is_one_of(options.auto_approve, {"", "all"})) {
    throw UsageError("--yes and --auto-approve name two different postures");
  }
  const std::string posture = options.yes ? "all" : options.auto_approve;
  if (!posture.empty()) work::set_startup_auto_approve(work::modes::parse_auto_approve(posture));
}

}  // namespace

void apply_early_startup_options(Options& options) {
  if (!options.cwd.empty()) {
    const Path directory = expand_user(options.cwd);
    if (!best_effort("change to the --cwd directory", [&] { change_dir(directory); }))
      throw UsageError("--cwd: not a directory: " + options.cwd);
    // Changing the directory does not touch PWD, so it is set by hand; otherwise child processes
    // would inherit the old path.
    env::set("PWD", current_dir());
  }
  if (!options.route.empty()) env::set(gateway::routes::ENV_OVERRIDE, options.route);
  if (!options.mcp_config.empty()) {
    // Made absolute now, so that the stored path does not depend on the working directory later.
    const Path file = absolute_path(expand_user(options.mcp_config));
    if (!is_file(file)) throw UsageError("--mcp-config: no such file: " + options.mcp_config);
    tools::set_mcp_config_path(file);
  }
  if (!options.append_system_prompt_file.empty()) {
    try {
      const std::string text = decode_lossy(read_bytes(expand_user(options.append_system_prompt_file)));
      // The file's text goes after that of --append-system-prompt. The joined text is written back
      // into the options, where apply_startup_overrides picks it up.
      options.append_system_prompt = join_present({options.append_system_prompt, trim(text)}, "\n\n");
    } catch (const OsError& error) {
      throw UsageError(fmt::format("--append-system-prompt-file: {}", error.what()));
    }
  }
  if (!options.backend.empty()) {
    env::set("QORVANE_BACKEND", options.backend);
    // A value the profiles cannot take would fall back to the official backend, and the run would fail for want
    // of a sign-in that the person never meant to use.
    try {
      // The resulting profile is dropped: the call is made for its ValueError, and only after the
      // variable is set.
      gateway::resolve_profile(gateway::QORVANE_BASE);
    } catch (const ValueError& error) {
      throw UsageError(fmt::format("--backend: {}", error.what()));
    }
  }
  // The official origin itself is still accepted, with or without a trailing slash.
  if (!options.origin.empty() && trim_right(options.origin, "/") != gateway::QORVANE_BASE) {
    throw UsageError("custom authentication origins are no longer allowed");
  }
}

// The posture goes before the mode because act-always sets a posture of its own, and the approval
// sync follows both.
void apply_startup_overrides(const Options& options) {
  apply_settings(options);
  if (options.no_color) tui::console().disable_color();
  foundation::set_launch_model(options.model);
  apply_posture(options);
  apply_mode(options);
  work::sync_session_approval_from_mode();
  engine::set_startup_tool_scope(split_list(options.tools), split_list(options.disallow_tools));
  engine::set_startup_prompt_append(options.append_system_prompt);
}

void warn_unmatched_tool_entries() {
  for (const auto& [option, entry] : engine::unmatched_startup_entries()) {
    write_all(STDERR_FILENO, tui::sanitize(fmt::format("Warning: {} entry '{}' matches no tool.\n", option, entry)));
  }
}

}  // namespace qorvane::app
