/*
 * Connects the tool layer to the session's snapshots and the work layer to its step records. Each
 * handler works on the directory of its context and turns the outcome into a tool result;
 * restoring first checks that the checkpoint exists and then asks the user, before any file is
 * touched. The handlers are private to this code and become reachable only once
 * `register_session_tools` has bound them.
 */
#include "sessions/tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "runtime/tool_registry.hpp"
#include "sessions/snapshot.hpp"
#include "sessions/step_records.hpp"
#include "work/seams.hpp"

namespace qorvane::sessions {
namespace {

using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

ToolResult snapshot_create(const Json& args, ToolCtx& ctx) {
  const std::string label = first_chars(runtime::text_arg(args, "label"), 120);
  // Only a SnapshotError becomes a tool error here; any other exception leaves the handler.
  try {
    const snapshot::Checkpoint checkpoint = snapshot::create(ctx.directory(), label);
    return tool_ok(fmt::format("checkpoint {} created ({})", checkpoint.short_sha(), or_default(label, "no label")),
                   {{"sha", checkpoint.sha}, {"label", label}});
  } catch (const snapshot::SnapshotError& error) {
    return tool_error(fmt::format("no checkpoint taken: {}", error.what()));
  }
}

ToolResult snapshot_list(const Json& /*args*/, ToolCtx& ctx) {
  Json rows = Json::array();
  std::string lines;
  for (const snapshot::Checkpoint& checkpoint : snapshot::list_for(ctx.directory())) {
    // The short id is enough for a later restore, because `check_checkpoint_exists` matches by
    // prefix.
    rows.push_back(Json::object({{"sha", checkpoint.short_sha()}, {"label", checkpoint.label}, {"ts", checkpoint.ts}}));
    lines += fmt::format("\n{}  {}", checkpoint.short_sha(), checkpoint.shown_label());
  }
  return tool_ok(rows.empty() ? "no checkpoints for this repository"
                              : fmt::format("{} checkpoint(s), newest last:{}", rows.size(), lines),
                 {{"checkpoints", rows}});
}

/// The question that no standing approval answers, where the host has one.
runtime::LoopDeps::CommandApproval confirmation_of(const runtime::DepsPtr& deps) {
  // The result can be empty, either without deps or when neither callback is set, so the caller
  // must test it before calling.
  if (!deps) return nullptr;
  return deps->request_confirmation ? deps->request_confirmation : deps->request_command_approval;
}

/// Fails with why there is nothing to restore, so that the user is not asked about a checkpoint that does not exist.
Outcome check_checkpoint_exists(const std::string& sha, const Path& directory) {
  const std::vector<snapshot::Checkpoint> checkpoints = snapshot::list_for(directory);
  if (checkpoints.empty()) return Outcome::failure("no checkpoints for this repository");
  // A prefix is enough, and an empty `sha` matches every checkpoint. That lets a restore without
  // an id through, which the question then describes as the most recent checkpoint.
  const auto named = [&](const snapshot::Checkpoint& checkpoint) { return checkpoint.sha.starts_with(sha); };
  if (std::ranges::any_of(checkpoints, named)) return Outcome::success();
  return Outcome::failure(fmt::format("no checkpoint {} for this repository; snapshot.list names them", sha));
}

ToolResult snapshot_restore(const Json& args, ToolCtx& ctx) {
  const std::string sha = runtime::text_arg(args, "sha");
  if (Outcome exists = check_checkpoint_exists(sha, ctx.directory()); !exists) return tool_error(exists.message);
  const auto confirm = confirmation_of(ctx.deps);
  const std::string no_channel = "restoring a checkpoint requires approval but no approval channel is available";
  // Past this line `ctx.deps` is known to be set, since `confirmation_of` gives nothing without
  // it; the `nobody_to_ask` call below relies on that.
  if (!confirm) return tool_error(no_channel);
  // Starts as a refusal, so a question that ends without an answer never leads to a restore.
  bool approved = false;
  best_effort("ask to restore a snapshot", [&] {
    approved = confirm("snapshot.restore " + or_default(sha, "the most recent checkpoint"),
                       "Restores every tracked file in the working tree to that checkpoint, including changes made "
                       "outside this session. Files created since the checkpoint are kept, and the current state is "
                       "checkpointed first.");
  });
  // Must be tested before the denial: when nobody could answer, the result must not carry the
  // `user_denied` flag, as no user decided anything.
  if (!approved && ctx.deps->nobody_to_ask()) return tool_error(no_channel);
  if (!approved) return tool_error("user denied the checkpoint restore", {{runtime::result_flag::user_denied, true}});
  const Outcome restored = snapshot::restore(ctx.directory(), sha);
  return restored ? tool_ok(restored.message) : tool_error(restored.message);
}

}  // namespace

void register_session_tools() {
  runtime::bind_tools(
      "snapshot",
      {{"snapshot.create", snapshot_create}, {"snapshot.list", snapshot_list}, {"snapshot.restore", snapshot_restore}});
  // The generic parameter pack passes on whatever arguments the seam declares, so a change to its
  // signature must also fit `step_records::search`. Hits are rebuilt as the seam's own type.
  work::seams().search_steps = [](const auto&... query) {
    std::vector<work::Seams::RecallHit> hits;
    for (auto& [step, label, excerpt] : step_records::search(query...)) hits.push_back({step, label, excerpt});
    return hits;
  };
}

}  // namespace qorvane::sessions
