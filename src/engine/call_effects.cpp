/*
 * Applies what a tool call means for the rest of the turn. Once a tool has run, its name and
 * result decide whether a task list is redrawn, the working directory moves, or a file is marked
 * as edited. Separately, the file that a call names is recorded as recently seen, for shell
 * commands by a guess from the command's words. Display and directory changes are best effort, so
 * their failure does not disturb the call.
 */
#include "engine/call_effects.hpp"

#include <climits>

#include "base/regex.hpp"
#include "engine/knowledge.hpp"
#include "engine/result_format.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "tools/pager/pager.hpp"
#include "work/tasks.hpp"

namespace qorvane::engine {
namespace {

constexpr size_t max_files_seen = 30;

bool mutates_a_file(std::string_view tool) {
  return is_one_of(tool, {"fs.move", "fs.apply_patch", "edit", "write", "multi_edit", "apply_patch", "fs.edit",
                          "fs.write", "fs.delete", "fs.multi_edit"});
}

void show_task_list(const Turn& turn) {
  // Drawn only when this turn's agent is the current one, so other agents' lists do not appear in
  // its place.
  if (!turn.events_cb || !turn.deps->display_task_list || runtime::get_current_agent() != turn.agent) return;
  const work::TaskScope scope{.cwd = turn.task_cwd(), .session_id = turn.session_id, .owner_agent_id = turn.agent_id};
  turn.deps->display_task_list(work::to_json(work::list_tasks(scope)), turn.agent_or("current"));
}

void follow_shell(Turn& turn, const std::string& cwd) {
  // The state is updated at every depth; the conditions below concern only the process's
  // directory.
  turn.state->set("cwd", cwd);
  // The process has one directory, and it is that of the user's own agent.
  if (turn.depth == 0 && turn.moves_process_directory && is_dir(cwd))
    best_effort("follow the command's directory", [&] { change_dir(cwd); });
  if (const auto terminal = turn.stationed_terminal()) runtime::set_guarded(terminal->last_cwd, cwd);
}

std::string file_in_command(const std::string& command) {
  static const Regex identifier(R"([A-Za-z_]\w*)");
  const Strings words = split_words(command);
  if (words.empty() ||
      !is_one_of(Path(words.front()).filename().native(),
                 {"cat", "head", "tail", "less", "vim", "nano", "view", "cp", "mv", "touch", "stat", "file", "wc"})) {
    return {};
  }
  // The first fitting word wins, so "cp a b" gives "a". In "head -n 20 src/main.cpp" the option is
  // skipped, "20" has no slash or dot and is no identifier, and "src/main.cpp" is returned.
  for (const std::string& word : std::span(words).subspan(1)) {
    if (!word.starts_with('-') && (contains_any(word, {"/", "."}) || identifier.full_match(word))) return word;
  }
  return {};
}

}  // namespace

void apply_call_effects(Turn& turn, const PreparedCall& call, const runtime::ToolResult& result) {
  if (is_one_of(call.name, {"task.create", "task.update"}) && succeeded(result))
    best_effort("show the task list", [&] { show_task_list(turn); });
  if (is_one_of(call.name, {"retask.create", "retask.update"}) && result["retask"].truthy() &&
      turn.deps->display_retask) {
    best_effort("show the task list change", [&] { turn.deps->display_retask(result["retask"]); });
  }
  // Not tied to success: a command can change directory and fail afterwards.
  if (call.name == "shell.exec" && !result["cwd"].str().empty()) follow_shell(turn, result["cwd"].str());

  // The path argument comes first; the result's path stands in when the call gave none.
  const std::string target = call.arguments["path"].str_or(result["path"].str());
  if (mutates_a_file(call.name) && succeeded(result) && !target.empty()) {
    // A relative path is resolved against the turn's directory, so the pager gets an absolute one.
    const Path file = absolute_path(expand_user(target), turn.cwd());
    turn.state->update([&](Json& state) { tools::mark_edited(state, file); });
    note_changed_source(turn, file);
  }
}

void track_files_seen(runtime::AgentState& state, const PreparedCall& call) {
  const bool names_a_file = is_one_of(call.name, {"fs.read", "fs.write", "fs.edit", "fs.multi_edit", "fs.diff"});
  // For a shell call `salient` is the command line, from which the file is guessed.
  const std::string file = names_a_file                ? call.arguments["path"].text()
                           : call.name == "shell.exec" ? file_in_command(call.salient)
                                                       : "";
  // No file can bear a longer name, and each later step would carry it.
  if (file.empty() || file.size() > PATH_MAX) return;
  state.update([&](Json& record) {
    // Erasing before appending keeps each file once, with the newest last: seeing "a" again turns
    // [a, b, c] into [b, c, a]. Both happen in one update, so no reader of the state finds the
    // file missing in between.
    std::erase(record.slot("_files_seen").mutable_items(), Json(file));
    state.append("_files_seen", file, max_files_seen);
  });
}

}  // namespace qorvane::engine
