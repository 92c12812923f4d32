#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/seams.hpp"
#include "runtime/shell_session.hpp"

/// What the commands need of terminal adoption: one instance taking control of the agents of another
/// instance of the same user on this machine, after that one consents.
namespace qorvane::fleet {

/// A terminal that /term is about to create with its own nested instance, adopted in advance.
struct CreatedTerminal {
  std::string instance_id;
  Json invitation;
};

/// Takes this instance's id and its creator's invitation out of the environment, keeping both for start-up.
/// Call it before anything is started: a program that inherited them could take this instance's identity and
/// accept the invitation in its place.
void take_launch_variables();
/// Starts this process's endpoint and the adoption service, and accepts the invitation of the instance that
/// created this one's terminal. Failures of that last step are shown; the service runs on.
void start_terminal_linking(const Json& sign_in, std::function<runtime::DepsPtr()> deps);
/// The seam that keeps a controlled process to what its controller allows.
std::shared_ptr<runtime::TerminalController> terminal_controller();

/// Whether the session is the stand-in of an adopted terminal, which has no local shell.
bool is_linked_session(const runtime::SessionPtr& session);
/// A linked terminal of an independent instance, which takes no typed input.
bool lacks_local_shell(const runtime::SessionPtr& session);
/// The sub-terminal that a linked terminal wraps, else the session itself.
runtime::SessionPtr shell_behind(const runtime::SessionPtr& session);
bool is_adopted_alias(const std::string& name);
/// No value while terminal linking is not running. Throws the refusal.
std::optional<CreatedTerminal> prepare_created_terminal(const std::string& name, const std::string& owner);
/// Starts the nested instance on a background pseudo-terminal. The invitation travels in its environment.
runtime::SessionPtr start_nested_instance(const CreatedTerminal& created);
void mark_created_terminal(const std::string& name, const CreatedTerminal& created);
void abandon_created_terminal(const std::string& name);

/// `/term peers`, `adopt`, `accept` and `release`, with the words of the command line.
void run_adoption_command(const Strings& args);
/// What `/term` prints before the manager: this terminal's reference and its relations.
void print_adoption_state();

}  // namespace qorvane::fleet
