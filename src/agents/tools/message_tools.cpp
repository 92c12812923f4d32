/*
 * Lets agents of one tree talk: a child asks its parent for help, a parent answers, and either can
 * send the other a message. The tools check their arguments first and then who is calling, which
 * comes from the call's context and never from the arguments. Where the caller would be directing
 * its child, its right to do so is checked before anything is delivered. A check that fails
 * returns a tool error that the model can read.
 */
#include "agents/tools/common.hpp"
#include "base/git.hpp"
#include "base/hash.hpp"
#include "base/lenient_json.hpp"
#include "engine/help_requests.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"

namespace qorvane::agents {
namespace {

using runtime::missing_argument;

ToolResult ask_parent(const Json& args, ToolCtx& ctx) {
  engine::HelpRequest request{.question = text_arg(args, "question"),
                              .blocker = text_arg(args, "blocker"),
                              .needed_capabilities = present_texts(args["needed_capabilities"].items()),
                              .options = present_texts(args["options"].items())};
  if (request.question.empty()) return missing_argument("question");
  if (ctx.agent_id.empty()) return tool_error(no_current_agent);
  // Without options from the model, the parent is offered these general ones.
  if (request.options.empty())
    request.options = {"revise the task", "widen my tools", "accept a partial result", "stop"};

  using Kind = engine::HelpAnswer::Kind;
  const engine::HelpAnswer answer = engine::ask_parent_for_help(ctx.agent_id, request);
  // Only a refusal is an error, and it is flagged as advisory. An ask that ends in some other way
  // without an answer still succeeds and returns the guidance alone.
  if (answer.kind == Kind::refused) return tool_error(answer.guidance, {{runtime::result_flag::advisory, true}});
  if (answer.kind != Kind::answered) return tool_ok(answer.guidance);
  // The trim removes the line break that is left when the guidance is empty.
  return tool_ok(trim(fmt::format("Caller decided: {}\n{}", answer.decision, answer.guidance)));
}

ToolResult answer(const Json& args, ToolCtx& ctx) {
  const std::string child = text_arg(args, "agent_id");
  const std::string decision = text_arg(args, "decision");
  if (child.empty()) return missing_argument("agent_id");
  if (decision.empty()) return missing_argument("decision");
  const std::string caller = caller_of(ctx);
  if (caller.empty()) return tool_error(no_current_agent);
  // The answer is the child's instruction, and a parent can have fewer tools than its child (an application's agent
  // under a primary that its manifest keeps narrow).
  if (runtime::is_parent_of(caller, child)) {
    if (const Outcome allowed = engine::check_may_direct(*ctx.state, caller, child); !allowed)
      return tool_error(fmt::format("cannot answer agent '{}': {}", child, allowed.message));
  }
  const auto [outcome, waiting] = engine::answer_child_help(caller, child, decision, text_arg(args, "guidance"));
  if (!outcome) return tool_error(outcome.message);
  return tool_ok(fmt::format("Answered {}{}.", child,
                             waiting ? "" : " (it was not waiting; the answer is in its inbox for its next turn)"));
}

/// Evidence of how fresh the sender's knowledge is.
Json agent_message_provenance(const ToolCtx& ctx) {
  const Path cwd = absolute_path(ctx.directory());
  const std::string terminal = runtime::agent_scope_terminal(runtime::get_agent(ctx.agent_id));
  // The git fields start as null, so the record has the same keys whether or not git can answer.
  Json record = Json::object({{"observed_at", unix_time()},
                              {"terminal", terminal.empty() ? Json() : Json(terminal)},
                              {"cwd", cwd.native()},
                              {"git_head", nullptr},
                              {"worktree_fingerprint", nullptr}});
  // Each git call has its own limit of 2 seconds, and the three run one after another, so a slow
  // repository can hold up a message for about 6 seconds.
  const GitResult head = run_git(cwd, {"rev-parse", "HEAD"}, {.timeout = 2s});
  // Outside a repository, or before its first commit, HEAD does not resolve, and the other two
  // calls are spared.
  if (!head.ok) return record;
  record.set("git_head", head.line());
  const GitResult status = run_git(cwd, {"status", "--porcelain=v1"}, {.timeout = 2s});
  const GitResult diff = run_git(cwd, {"diff", "--no-ext-diff", "--raw", "HEAD"}, {.timeout = 2s});
  // The status adds untracked files, which a diff against HEAD leaves out. If either call fails,
  // the fingerprint stays null and is not made from half the evidence.
  if (status.ok && diff.ok) record.set("worktree_fingerprint", sha256_hex(status.out + "\n" + diff.out));
  return record;
}

ToolResult tell(const Json& args, ToolCtx& ctx) {
  const std::string target = text_arg(args, "agent_id");
  const Json& content = args["message"];
  if (target.empty()) return missing_argument("agent_id");
  if (!content.truthy()) return missing_argument("message");
  const std::string caller = caller_of(ctx);
  if (caller.empty()) return tool_error(no_current_agent);
  if (!runtime::can_agents_communicate(caller, target)) {
    return tool_error(
        fmt::format("cannot message agent '{}': only your parent and your own children are reachable", target));
  }
  // A child reports to its parent; what it tells anyone else is work for them.
  if (!runtime::is_parent_of(target, caller)) {
    // Reached when the target is not the caller's parent, so a child's report upwards needs no
    // right to direct.
    if (const Outcome allowed = engine::check_may_direct(*ctx.state, caller, target); !allowed)
      return tool_error(fmt::format("cannot message agent '{}': {}", target, allowed.message));
  }
  // A model may send an object either way: as itself, or as a text that holds it.
  const std::optional<Json> parsed = content.is_string() ? Json::try_parse(content.str()) : std::nullopt;
  // Only a text that parses to an object is unpacked: `{"kind":"msg"}` goes as that object, while
  // `42` or `[1,2]` stays text. `sent` is a reference into `parsed` or the arguments, so `parsed`
  // must live until the copy below.
  const Json& sent = parsed && parsed->is_object() ? *parsed : content;
  // Anything that is not an object is wrapped as a "msg", so there is always an object to take the
  // sender fields. They are set last and replace any the model wrote.
  Json message = sent.is_object() ? sent : Json::object({{"kind", "msg"}, {"text", content.text()}});
  // Never the model's to say, or a child could speak as the user.
  message.set("from", caller).set("provenance", agent_message_provenance(ctx));
  // Delivery can still fail after all the checks, so success is reported only once the inbox has
  // taken the message.
  if (!runtime::send_to_agent(target, message))
    return tool_error(fmt::format("agent '{}' not found or inbox full", target));
  return tool_ok("Sent to " + target);
}

}  // namespace

void register_message_tools() {
  runtime::bind_tools("agent", {{"agent.ask_parent", ask_parent}, {"agent.answer", answer}, {"agent.tell", tell}});
}

}  // namespace qorvane::agents
