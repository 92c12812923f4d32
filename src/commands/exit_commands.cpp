/*
 * Ends or leaves a terminal session: by logging out, by quitting with a resume checkpoint, or by
 * handing a nested terminal back to its parent. Each handler refuses arguments first, so a
 * mistyped line closes nothing. Setting leave on the call ends the input loop, while a detach
 * leaves it unset and does not end the nested one.
 */
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/sessions/conversation.hpp"
#include "gateway/sign_in.hpp"
#include "sessions/resume_store.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

void refuse_arguments(const Invocation& call) {
  if (!call.raw_args.empty()) throw SlashCommandUsageError("Usage: " + call.action);
}

/// Asks the parent instance, which is passing its terminal through, to take it back.
void detach() {
  tui::screen().control("\x1b]777;QORVANE_DETACH\a");
  console().print("[green]Detaching...[/]");
}

// The place, the saved conversation and the checkpoint are taken from the context before the live
// session is left. The session is left even when there is no checkpoint; only the message is
// skipped.
void checkpoint_and_close(ReplContext& repl) {
  const sessions::Place place = place_of(repl);
  persist_conversation(repl);
  const auto checkpoint = sessions::save_resume_checkpoint(conversation_of(repl), place);
  leave_live_session(repl);
  if (!checkpoint) return;
  console().print_format("[dim]Saved resume checkpoint: {} · {}[/]", checkpoint->age(), (*checkpoint)["title"].str());
}

void cmd_exit(Invocation& call) {
  refuse_arguments(call);
  close_conversation(call.repl);
  gateway::clear_session();
  console().print("[green]Logged out. Goodbye![/]");
  call.leave = true;
}

void cmd_quit(Invocation& call) {
  refuse_arguments(call);
  // A depth above 0 means a nested instance, where quitting neither saves a checkpoint nor ends
  // the loop.
  if (call.repl.depth > 0) return detach();
  checkpoint_and_close(call.repl);
  console().print("[green]Goodbye![/]");
  call.leave = true;
}

void cmd_back(Invocation& call) {
  refuse_arguments(call);
  if (call.repl.depth > 0) return detach();
  console().print("[dim]/back only detaches from a sub-terminal.[/]");
}

}  // namespace

void register_exit_commands() {
  register_command("/exit", {cmd_exit});
  register_command("/quit", {cmd_quit});
  register_command("/back", {cmd_back});
}

}  // namespace qorvane::commands
