/*
 * Takes at most one undo checkpoint while the state's flag stands, on a background thread that the
 * turn waits for. The thread and the rest of the turn share nothing but the turn's state: it
 * leaves its outcome there under the `_snapshot_` keys, and `close_turn` later picks up the sha.
 */
#include "engine/checkpoint.hpp"

#include <algorithm>

#include "base/git.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::engine {
namespace {

// A tool that may run processes counts as well, since a command can write files. A name that the
// registry doesn't know counts as harmless.
bool can_change_files(const gateway::ToolCall& call) {
  const runtime::ToolPtr tool = runtime::get_registry().get(call.name);
  return tool && (tool->capabilities.contains(runtime::capability::fs_write) ||
                  tool->capabilities.contains(runtime::capability::process_exec));
}

}  // namespace

void ensure_undo_checkpoint(Turn& turn, const Step& step) {
  if (turn.depth != 0 || turn.state->flag("_snapshot_done") || !seams().create_checkpoint) return;
  if (!foundation::config_flag("auto_snapshot") || std::ranges::none_of(step.response.tool_calls, can_change_files)) {
    return;
  }
  // Set before the repository check and before the work, so neither a missing repository nor a
  // failed attempt is tried again at the next step.
  turn.state->set("_snapshot_done", true);
  // Outside a repository none can be taken, and the notice would promise an /undo.
  if (!repo_root(current_dir())) return;
  turn.state->set("_snapshot_pending", true);
  turn.say("[dim]Creating undo checkpoint…[/dim]");
  const std::string label = "task: " + first_chars(trim(turn.input), 60);
  // Captures its own copies and no reference to the turn, because after an interrupt the thread
  // can outlive this call.
  const Event finished = run_in_background("undo-checkpoint", [state = turn.state, directory = current_dir(), label] {
    try {
      if (std::string sha = seams().create_checkpoint(directory, label); !sha.empty()) state->set("_snapshot_sha", sha);
    } catch (const std::exception& error) {
      runtime::diag("snapshot_create_failed", Json::object({{"error", describe(error)}}));
    }
    // Cleared last, after a failure too: whoever sees it false finds the sha already stored, if
    // there is one.
    state->set("_snapshot_pending", false);
  });
  Event::any_of({finished, turn.interrupt}).wait();
}

}  // namespace qorvane::engine
