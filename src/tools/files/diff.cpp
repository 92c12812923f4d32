/*
 * Shows how a file differs from a second file, from text given inline, or from what git has
 * recorded. fs_diff picks the source from the arguments given; git_diff runs git, while the other
 * two are read and compared in memory. Both ways decide `changed` on the raw diff, before
 * shown_diff puts words in place of an empty one.
 */
#include "base/diff.hpp"

#include <fmt/format.h>

#include "base/git.hpp"
#include "tools/files/gate.hpp"
#include "tools/files/handlers.hpp"
#include "tools/files/regular_file.hpp"

namespace qorvane::tools {
namespace {

using runtime::tool_error;
using runtime::tool_ok;

constexpr Seconds git_timeout = 10s;
// Also replaces a context of zero or less.
constexpr int64_t default_context = 3;

ToolResult git_diff(const std::string& path, const ToolCtx& ctx) {
  // The "--" ends git's options, so a path that starts with a dash is still taken as a path.
  const GitResult git = run_git(ctx.directory(), {"diff", "--", path}, {.timeout = git_timeout});
  if (!git.ok) {
    // Outside a repository git answers with its whole usage text, which tells the model nothing it can use.
    const std::string reason = trim(std::string_view(git.error).substr(0, git.error.find("\nusage: ")));
    const bool no_repository = contains(reason, "Not a git repository");
    return tool_error(join_present(
        {"git diff failed: " + reason, no_repository ? "To compare without git, give 'b' or 'b_text'." : ""}, "\n"));
  }
  const std::string out = as_text(git.out);
  // git is silent about a path it does not know, which would pass for "no differences".
  if (out.empty() && !fs::exists(resolve_path(path, ctx))) return tool_error("Path not found: " + path);
  return tool_ok(shown_diff(out),
                 {{"changed", !out.empty()}, {"path", resolve_path(path, ctx).native()}, {"mode", "git"}});
}

// Adds which side failed to the message and keeps the error code for callers that look at it.
std::string read_side(std::string_view side, const Path& path) try {
  return as_text(read_regular_file(path));
} catch (const OsError& error) {
  throw OsError(fmt::format("read {}: {}", side, error.what()), error.code());
}

}  // namespace

ToolResult fs_diff(const Json& args, ToolCtx& ctx) {
  const std::string a = args["a"].str_or(args["path"].str());
  const std::string& b = args["b"].str();
  if (a.empty()) return runtime::missing_argument("a");
  // An empty 'b_text' is a real comparison, with empty text, so it is tested for null. Git is used
  // only when the file was named by 'path'; naming it by 'a' announces a second side, whose
  // absence is an error.
  if (b.empty() && args["b_text"].is_null()) {
    return args["a"].str().empty() ? git_diff(a, ctx) : tool_error("provide either 'b' or 'b_text'");
  }

  const Path a_path = resolve_path(a, ctx);
  const std::string before = read_side("a", a_path);
  // When both are given, 'b' wins over 'b_text'.
  const std::string after = b.empty() ? args["b_text"].str() : read_side("b", resolve_path(b, ctx));
  const int64_t context = args["context"].as_int();
  const std::string diff =
      unified_diff(before, after, args["label_a"].str_or(a), args["label_b"].str_or(or_default(b, "<inline>")),
                   static_cast<size_t>(context > 0 ? context : default_context));
  return tool_ok(shown_diff(diff), {{"changed", !diff.empty()}, {"a", a_path.native()}});
}

}  // namespace qorvane::tools
