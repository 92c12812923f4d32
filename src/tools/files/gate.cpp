/*
 * Decides whether a file may be written, deleted, read or uploaded, and records changes that went
 * through. Writes and deletions share `pass`, which checks the scopes, then the policy, then asks
 * the user if the policy neither allows nor denies; a Gate supplies what differs. Reads and
 * uploads share pass_read_policy in the same way, without the scopes. check_rewrite adds to the
 * write checks that the file has not changed in the meantime. An empty Refusal means go ahead.
 */
#include "tools/files/gate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "safety/policy.hpp"
#include "safety/private_files.hpp"
#include "safety/runtime_state.hpp"
#include "safety/store_guard.hpp"
#include "tools/coordination/coordinator.hpp"
#include "tools/files/regular_file.hpp"
#include "tools/files/write_scope.hpp"

namespace qorvane::tools {
namespace {

using runtime::LoopDeps;
using runtime::tool_error;
using runtime::ToolCtx;

/// What differs between the gate of writes and that of deletions.
struct Gate {
  safety::PolicyDecision (*evaluate)(const Path&, const safety::PolicyContext&);
  // A pointer to a member, since the callback itself belongs to the call's dependencies and is
  // known only when the gate is used.
  LoopDeps::FileApproval LoopDeps::* approval;
  std::string_view no_channel;
  std::string_view denied;
};

constexpr Gate write_gate{safety::evaluate_file_write, &LoopDeps::request_file_write_approval,
                          "Write requires approval but no approval channel is available", "User denied write"};
constexpr Gate delete_gate{safety::evaluate_file_delete, &LoopDeps::request_file_delete_approval,
                           "Deletion requires approval but no approval channel is available", "User denied deletion"};

runtime::ToolResult refuse(std::string error, const Path& path) {
  return tool_error(std::move(error), {{"path", path.native()}});
}

Refusal pass(const Gate& gate, const Path& path, const ToolCtx& ctx, const std::string& preview) {
  // The path must lie in every boundary, not just one. This comes before the policy so that a path
  // out of scope never raises a question to the user. `ctx.state` must be set here, whereas
  // `ctx.deps` may be null.
  for (const Strings& scope : write_boundaries(*ctx.state)) {
    if (!path_in_scope(scope, path, ctx.directory())) return scope_violation(scope, path);
  }

  const auto decision = gate.evaluate(path, {.cwd = ctx.directory(), .agent_id = ctx.agent_id});
  if (decision.allowed()) return std::nullopt;
  if (decision.denied()) return refuse("Blocked by policy: " + decision.reason, path);
  // Either the dependencies are absent or this callback is not set. The change is then refused, as
  // nobody can say yes.
  if (!ctx.deps || !(*ctx.deps.*gate.approval)) return refuse(std::string(gate.no_channel), path);

  // Only an answer sets this to true, so a prompt that ends without one leaves the refusal
  // standing.
  bool approved = false;
  best_effort("ask approval for a guarded store",
              [&] { approved = (*ctx.deps.*gate.approval)(path, preview, decision.reason); });
  // No standing approval answers for a guarded store: the change was shown to the person, and is theirs.
  if (const auto stake = approved ? safety::guarded_store_stake(path) : std::nullopt)
    safety::store_guard::note_person_approval(*stake);
  if (approved) return std::nullopt;
  // Without anybody to ask, the "no" was not a person's. It gets the other message and no
  // user_denied flag.
  if (ctx.deps->nobody_to_ask()) return refuse(std::string(gate.no_channel), path);
  return refuse(fmt::format("{}: {}", gate.denied, decision.reason), path).set(runtime::result_flag::user_denied, true);
}

/// What a read asks about: the path as named and, when links lead elsewhere, the file it would open.
std::string read_action(const Path& path) {
  // The user should see what would really be opened: for notes.txt linked to /etc/hosts the
  // question names both. A link in a parent directory makes the paths differ as well.
  const Path target = real_path(path);
  if (target == path) return "Read " + path.string();
  return fmt::format("Read {} (a link to {})", path.string(), target.string());
}

/// The policy on reading, asked as `action` (what the user is shown) for the `verb` of a refusal.
Refusal pass_read_policy(const Path& path, const ToolCtx& ctx, const std::string& action, std::string_view verb) {
  const auto decision = safety::evaluate_file_read(path, {.cwd = ctx.directory(), .agent_id = ctx.agent_id});
  if (decision.allowed()) return std::nullopt;
  if (decision.denied()) return refuse("Blocked by policy: " + decision.reason, path);
  // The reason is part of this text, unlike in the write and delete gates, and any verb but "read"
  // is worded as sending the file away.
  const std::string no_channel =
      fmt::format("{} requires approval but no approval channel is available: {}",
                  verb == "read" ? "Reading it" : "Sending it off the machine", decision.reason);
  if (!ctx.deps) return refuse(no_channel, path);
  // A general confirmation is preferred, and the command approval stands in when that one is not
  // set.
  const auto& ask =
      ctx.deps->request_confirmation ? ctx.deps->request_confirmation : ctx.deps->request_command_approval;
  if (!ask) return refuse(no_channel, path);
  bool approved = false;
  best_effort("ask approval for a file change", [&] { approved = ask(action, decision.reason); });
  if (approved) return std::nullopt;
  if (ctx.deps->nobody_to_ask()) return refuse(no_channel, path);
  return refuse(fmt::format("User denied {}: {}", verb, decision.reason), path)
      .set(runtime::result_flag::user_denied, true);
}

}  // namespace

Refusal check_file_write_policy(const Path& path, const ToolCtx& ctx, const std::string& preview) {
  namespace private_files = safety::private_files;
  try {
    // Checked ahead of `pass`, so that a path these rules refuse is never put to the user for
    // approval.
    private_files::check(path, private_files::Operation::write, ctx.directory());
  } catch (const private_files::PrivateFileError& error) {
    return tool_error(error.what(), {{"status", private_files::denied_status}});
  }
  return pass(write_gate, path, ctx, preview);
}

Refusal check_file_delete_policy(const Path& path, const ToolCtx& ctx, const std::string& preview) {
  return pass(delete_gate, path, ctx, preview);
}

Refusal check_file_read_policy(const Path& path, const ToolCtx& ctx) {
  return pass_read_policy(path, ctx, read_action(path), "read");
}

Refusal check_upload_policy(const Path& path, const ToolCtx& ctx, std::string_view destination) {
  namespace private_files = safety::private_files;
  try {
    private_files::check(path, private_files::Operation::read, ctx.directory());
  } catch (const private_files::PrivateFileError& error) {
    return tool_error(error.what(), {{"status", private_files::denied_status}, {"path", path.native()}});
  }
  // From here on the canonical path replaces the name given, both for the policy and in the
  // question, so the user approves the file itself and not an alias of it.
  const Path canonical = private_files::canonical(path, ctx.directory());
  return pass_read_policy(canonical, ctx, fmt::format("Upload {} to {}", canonical.string(), destination), "upload");
}

Refusal check_rewrite(const Path& path, const std::optional<std::string>& read_before, const ToolCtx& ctx,
                      const std::string& preview, Rewrite rewrite) {
  // Must come first, because it may wait on the user. The comparisons below would miss a change
  // made during the prompt if they ran before it.
  if (auto refusal = check_file_write_policy(path, ctx, preview)) return refusal;
  PeerCoordinator& coordinator = get_coord();
  const Outcome unchanged =
      rewrite == Rewrite::whole ? coordinator.check_unchanged_since_read(path) : coordinator.check_unchanged(path);
  if (!unchanged) return refuse("Blocked by cross-instance coordination: " + unchanged.message, path);
  // Compares optionals, so all three cases are caught: other bytes, a file that has vanished, and
  // one that has appeared where there was none. An empty file is not the same as an absent one.
  // `read_before` must be the raw bytes, not decoded text.
  if (read_if_present(path) != read_before) {
    return refuse("File changed while awaiting approval; re-read it and retry", path);
  }
  return std::nullopt;
}

// Call it only after the change is on disk. For a deletion the path no longer exists by then.
void announce_change(const Path& path, std::string_view op) {
  get_coord().note_write(path);
  get_coord().log_write(path, op);
}

// For display only: whether anything changed has to be asked of the diff itself, as this result is
// never empty.
std::string shown_diff(std::string_view diff) { return or_default(diff, "(no differences)"); }

}  // namespace qorvane::tools
