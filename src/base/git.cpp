#include "base/git.hpp"

#include "base/process.hpp"
#include "base/shaped_run.hpp"
#include "base/utf8.hpp"

namespace qorvane {

Strings GitResult::entries() const {
  Strings entries = split(out, std::string_view("\0", 1));
  std::erase(entries, "");
  return entries;
}

GitResult run_git(const Path& directory, Strings arguments, GitOptions options) {
  const ShapedRun shaped;
  arguments.insert(arguments.begin(), "git");
  options.extra_env["GIT_OPTIONAL_LOCKS"] = "0";
  RunResult run = run_process(arguments, {.cwd = directory,
                                          .extra_env = std::move(options.extra_env),
                                          .input = std::move(options.input),
                                          .timeout = options.timeout});
  if (run.ok()) return {.ok = true, .out = std::move(run.out)};
  if (run.end == RunResult::End::timed_out)
    return {.error = fmt::format("timed out after {:.0f}s", options.timeout.count())};
  const std::string said = trim(decode_lossy(is_blank(run.err) ? run.out : run.err));
  return {.error = or_default(said, fmt::format("git ended with status {}", run.status))};
}

std::optional<Path> repo_root(const Path& cwd) {
  const GitResult top = run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!top.ok || top.line().empty()) return std::nullopt;
  return top.line();
}

bool is_git_repo(const Path& cwd) {
  const auto root = repo_root(cwd);
  return root && run_git(*root, {"rev-parse", "--verify", "HEAD^{commit}"}).ok;
}

}  // namespace qorvane
