#include "commands/restart.hpp"

#include <unistd.h>

#include <thread>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/exit.hpp"
#include "commands/project_files.hpp"
#include "commands/seams.hpp"
#include "commands/sessions/conversation.hpp"
#include "foundation/accounts.hpp"
#include "foundation/admission.hpp"
#include "foundation/identity.hpp"
#include "foundation/paths.hpp"
#include "runtime/agents.hpp"
#include "safety/install_updates.hpp"
#include "sessions/live_session.hpp"
#include "sessions/resume_store.hpp"
#include "terminal/driven_instance.hpp"
#include "tui/console.hpp"
#include "ui/seams.hpp"

namespace qorvane::commands {
namespace {

namespace accounts = foundation::accounts;
using tui::console;

Strings launch_arguments;

/// What an option takes after its name.
enum class Takes { nothing, value, optional_value };
using OptionTable = std::map<std::string, Takes>;

/// Whatever follows "--" is no option, and stays.
Strings without_options(const Strings& arguments, const OptionTable& dropped) {
  const auto end = std::ranges::find(arguments, "--");
  Strings kept;
  for (auto word = arguments.begin(); word < end; ++word) {
    const std::string name = word->starts_with("--") ? split_once(*word, "=").first : word->substr(0, 2);
    const auto option = dropped.find(name);
    if (option == dropped.end()) {
      kept.push_back(*word);
    } else if (*word == name && word + 1 < end) {
      if (option->second == Takes::value || (option->second == Takes::optional_value && !word[1].starts_with('-')))
        ++word;
    }
  }
  kept.insert(kept.end(), end, arguments.end());
  return kept;
}

/// A restart that has been checked as far as that is possible before anything is stopped.
class RestartCommand {
 public:
  /// Throws OsError when the program cannot be run any more.
  explicit RestartCommand(const Strings& arguments, const std::string& target = executable_path())
      // The process is past `--cwd` already, and a relative one would be applied twice.
      : argv_(without_options(arguments, {{"--cwd", Takes::value}})) {
    if (!is_file(target)) throw OsError("restart executable does not exist: " + target, ENOENT);
    if (::access(target.c_str(), X_OK) != 0) throw OsError("restart executable is not executable: " + target, EACCES);
    argv_.insert(argv_.begin(), target);
  }

  /// Runs the exit handlers and replaces the process. `user_id`, if any, is passed on in the environment.
  [[noreturn]] void exec(const std::string& user_id = {}) {
    env::Map variables = env::snapshot();
    if (!user_id.empty()) variables["QORVANE_ACCOUNT_ID"] = user_id;
    // The mark is ours for what we start; the same program in our place is no more driven than we were.
    if (!terminal::launched_with_mark()) variables.erase(terminal::agent_mark_variable);
    Strings environment;
    for (const auto& [name, value] : variables) environment.push_back(fmt::format("{}={}", name, value));
    run_exit_handlers();
    ::execve(argv_.front().c_str(), pointers(argv_).data(), pointers(environment).data());
    throw OsError(errno, argv_.front());
  }

 private:
  static std::vector<char*> pointers(Strings& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  }

  Strings argv_;
};

bool is_busy(const runtime::AgentPtr& agent) {
  const auto lock = runtime::lock_registry();
  return runtime::is_working(agent->status) || (agent->thread && !agent->thread->is_set());
}

/// Throws when a task could not be saved.
void save_tasks(const ReplContext& repl) {
  const sessions::Place here = place_of(repl);
  if (repl.live_session) sessions::sync_runtime(*repl.live_session, conversation_of(repl));
  bool current_saved = false;
  for (const runtime::AgentPtr& agent : runtime::get_all_agents()) {
    const sessions::Conversation task{runtime::guarded(agent->state), runtime::guarded(agent->chat_history)};
    if (!task.has_user_message()) continue;
    if (!sessions::save_resume_checkpoint(task, {task.state->text("_task_cwd", here.cwd), agent->id})) {
      throw OsError(fmt::format("Could not save task for Agent {}; account switch cancelled", agent->id), EIO);
    }
    current_saved = current_saved || agent->id == here.agent_id;
  }
  const sessions::Conversation current = conversation_of(repl);
  if (!current_saved && current.has_user_message() && !sessions::save_resume_checkpoint(current, here)) {
    throw OsError("Could not save the current task; account switch cancelled", EIO);
  }
}

accounts::SelectionReceipt select_account(const std::string& user_id) {
  return accounts::select(foundation::root_home(), foundation::terminal_id(), user_id);
}

/// The point of no return: it leaves by the restart, or else by ExitRequest.
[[noreturn]] void leave_for_account(const ReplContext& repl, RestartCommand& command, const std::string& user_id,
                                    const accounts::SelectionReceipt& receipt) {
  try {
    seams().stop_everything(repl);
    command.exec(user_id);
  } catch (const std::exception& error) {
    try {
      accounts::rollback_selection(receipt);
    } catch (const std::exception& rollback_error) {
      console().print_format("Could not restore account selection: {}", error_kind(rollback_error));
    }
    console().print_format(
        "Account restart failed ({}). Tasks were saved before shutdown. This CLI will exit; "
        "relaunch the previous account with --resume.",
        error_kind(error));
    throw ExitRequest{1};
  }
}

}  // namespace

void remember_launch_arguments(Strings arguments) { launch_arguments = std::move(arguments); }

Strings account_restart_args(const Strings& arguments, const std::string& user_id, Relaunch kind) {
  OptionTable dropped{{"--account", Takes::value}, {"--account-return", Takes::nothing}};
  Strings added{"--account", user_id};
  if (kind == Relaunch::returning) {
    for (const char* name : {"-e", "--execute", "--app", "--app-state", "--app-options", "--app-launch-id",
                             "--agent-id", "--agent-name", "--session-id"}) {
      dropped[name] = Takes::value;
    }
    for (const char* name : {"--acp", "--continue", "--monitor-only"}) dropped[name] = Takes::nothing;
    dropped["--resume"] = Takes::optional_value;
    added.insert(added.end(), {"--resume", "--account-return"});
  }
  Strings rewritten = without_options(arguments, dropped);
  rewritten.insert(std::ranges::find(rewritten, "--"), added.begin(), added.end());
  return rewritten;
}

void reload_default_files(const ReplContext& repl) {
  RestartCommand command(launch_arguments);
  if (!delete_default_files()) return;
  console().print("[yellow]Restarting qorvane_cli...[/]");
  persist_conversation(repl);
  seams().stop_everything(repl);
  try {
    command.exec();
  } catch (const OsError& error) {
    console().print_format("[red]/reload failed: {}[/]", describe(error));
    throw ExitRequest{1};  // nothing is left to go on with
  }
}

void restart_updated(const ReplContext& repl, const Path& executable) {
  RestartCommand command(launch_arguments, executable);
  persist_conversation(repl);
  seams().stop_everything(repl);
  // Another instance of the install may be putting its files back as this one restarts (what it judged another
  // process's, written as the update let go of its lock): the restart waits for the install to settle and runs the
  // executable that then stands there.
  constexpr int attempts = 30;
  constexpr auto apart = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    try {
      command.exec();
    } catch (const OsError& error) {
      if (attempt == attempts) {
        console().print_format(
            "[red]Restart failed: {}. The conversation was saved; start the program again to go on with it.[/]",
            describe(error));
        throw ExitRequest{1};
      }
      if (attempt == 1) {
        console().print_format(
            "[yellow]The install changed as the program restarted ({}); restarting into it as it now stands.[/]",
            describe(error));
      }
      safety::store_guard::wait_for_update_to_end(safety::store_guard::install_prefix());
      std::this_thread::sleep_for(apart);
    }
  }
}

bool account_idle() {
  if (std::ranges::none_of(runtime::get_all_agents(), is_busy)) return true;
  console().print(
      "[yellow]Pause or finish running Agents before changing accounts or accepting a task. You can use "
      "another account in a separate CLI.[/]");
  return false;
}

void switch_account(const ReplContext& repl, const std::string& user_id) {
  if (repl.depth > 0 || ui::seams().agents_view->is_open()) {
    return console().print("[yellow]Switch accounts from the main CLI or launch a separate CLI with --account.[/]");
  }
  if (!account_idle()) return;
  try {
    RestartCommand command(account_restart_args(launch_arguments, user_id, Relaunch::returning));
    accounts::freeze_admissions(account_idle);
    const ScopeExit reopen(accounts::cancel_transition);
    save_tasks(repl);
    leave_for_account(repl, command, user_id, select_account(user_id));
  } catch (const std::exception& error) {
    console().print_format("Account switch cancelled: {}", error.what());
  }
}

void restart_after_login(const std::string& user_id) {
  RestartCommand command(account_restart_args(launch_arguments, user_id, Relaunch::after_login));
  const ScopeExit undo([receipt = select_account(user_id)] { accounts::rollback_selection(receipt); });
  command.exec(user_id);
}

}  // namespace qorvane::commands
