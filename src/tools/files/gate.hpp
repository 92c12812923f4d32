#pragma once

#include <optional>
#include <string>

#include "runtime/tool.hpp"

/// What a change to a file must pass first. Each check returns the refusal, or nothing to go ahead.
namespace qorvane::tools {

using Refusal = std::optional<runtime::ToolResult>;

/// The private-file rules, the contract's scope and the policy, which may have the user approve `preview`.
Refusal check_file_write_policy(const Path& path, const runtime::ToolCtx& ctx, const std::string& preview);
/// The contract's scope and the policy.
Refusal check_file_delete_policy(const Path& path, const runtime::ToolCtx& ctx, const std::string& preview);

/// The policy on reading: credential material asks each time, whatever was approved before.
Refusal check_file_read_policy(const Path& path, const runtime::ToolCtx& ctx);

/// What sending a file's bytes off the machine must pass: all that reading it must, the private-file
/// rules included, and the question names the upload and its `destination`. No standing approval
/// answers it.
Refusal check_upload_policy(const Path& path, const runtime::ToolCtx& ctx, std::string_view destination);

/// How a change meets the file: by replacing all of it, or only the text its anchors found there.
enum class Rewrite { whole, anchored };

/// The write policy, and then that the file is still `read_before` (none: absent), since neither
/// another instance's work nor what the user changed during the prompt may be overwritten. A whole rewrite
/// is refused too when the file changed since the agent last read it, alone or not; an anchored one only while
/// other instances are about.
Refusal check_rewrite(const Path& path, const std::optional<std::string>& read_before, const runtime::ToolCtx& ctx,
                      const std::string& preview, Rewrite rewrite);

/// Tells the other instances of a change that has landed.
void announce_change(const Path& path, std::string_view op);

/// The diff, or the words that stand in for an empty one.
std::string shown_diff(std::string_view diff);

}  // namespace qorvane::tools
