#pragma once

#include "runtime/tool.hpp"

/// The handlers of the `fs.*` tools. An OsError that one of them lets out is an ordinary failure.
namespace qorvane::tools {

using runtime::ToolCtx;
using runtime::ToolResult;

ToolResult fs_read(const Json& args, ToolCtx& ctx);
ToolResult fs_write(const Json& args, ToolCtx& ctx);
ToolResult fs_delete(const Json& args, ToolCtx& ctx);
ToolResult fs_edit(const Json& args, ToolCtx& ctx);
ToolResult fs_multi_edit(const Json& args, ToolCtx& ctx);
ToolResult fs_diff(const Json& args, ToolCtx& ctx);
ToolResult fs_ls(const Json& args, ToolCtx& ctx);
ToolResult fs_grep(const Json& args, ToolCtx& ctx);
ToolResult fs_glob(const Json& args, ToolCtx& ctx);

/// A relative path from the call's directory, normalised; an absolute one as it was given.
inline Path resolve_path(const Path& path, const ToolCtx& ctx) {
  return path.is_absolute() ? path : absolute_path(path, ctx.directory());
}

}  // namespace qorvane::tools
