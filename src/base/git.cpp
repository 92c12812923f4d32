#include "base/git.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/git_config.hpp"
#include "base/process.hpp"
#include "base/shaped_run.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

/// Settings that keep git from starting programs that a configuration names: a file-system monitor and hooks,
/// which the repository names for whoever runs git in it. They come before the repository's own, which the model
/// may have written; the program's own runs need neither.
constexpr std::array inert_settings{"core.fsmonitor=false", "core.hooksPath=/dev/null"};

/// Subcommands that never read a file of the working tree, and so run no content filter. (`write-tree` is not
/// one: it may hash a file whose entry in the index is not yet to be trusted.)
constexpr std::array<std::string_view, 7> tree_only{"rev-parse",   "rev-list", "cat-file", "config",
                                                    "commit-tree", "branch",   "diff-tree"};

constexpr std::array<std::string_view, 4> diff_commands{"diff", "diff-index", "diff-tree", "diff-files"};
/// Subcommands that ask each submodule whether its working tree changed, by a git that runs in the submodule
/// under the submodule's own configuration.
constexpr std::array<std::string_view, 4> into_submodules{"status", "diff", "diff-index", "diff-files"};

/// Where the first argument after git's own options lies.
Strings::iterator subcommand(Strings& arguments) {
  auto at = arguments.begin();
  while (at != arguments.end() && at->starts_with("-")) {
    at += (*at == "-c" || *at == "-C") && at + 1 != arguments.end() ? 2 : 1;
  }
  return at;
}

/// Makes what the configuration of a repository names inert for one run: no monitor, no hook, no external diff
/// or text conversion, no look into a submodule's working tree, and no content filter but the person's own. A
/// checkpoint then holds, and writes back, a file's bytes as they are, where the repository's own filter would have
/// turned them.
void make_inert(Strings& arguments, const std::set<std::string>& foreign_filters) {
  auto command = subcommand(arguments);
  if (command == arguments.end()) return;
  const std::string name = *command;
  // Inserted first, so that the caller's own options come after them and win.
  if (std::ranges::find(into_submodules, name) != into_submodules.end()) {
    command = arguments.insert(command + 1, "--ignore-submodules=dirty") - 1;
  }
  if (std::ranges::find(diff_commands, name) != diff_commands.end()) {
    arguments.insert(command + 1, {"--no-ext-diff", "--no-textconv"});
  }
  Strings settings{"--no-pager"};
  for (const char* setting : inert_settings) settings.insert(settings.end(), {"-c", setting});
  for (const std::string& filter : foreign_filters) {
    for (const char* part : {"clean=", "smudge=", "process=", "required=false"}) {
      settings.insert(settings.end(), {"-c", fmt::format("filter.{}.{}", filter, part)});
    }
  }
  arguments.insert(arguments.begin(), settings.begin(), settings.end());
}

/// Whether a run may read a file of the working tree, and so start a content filter.
bool may_filter(Strings& arguments) {
  const auto command = subcommand(arguments);
  return command != arguments.end() && std::ranges::find(tree_only, *command) == tree_only.end();
}

}  // namespace

Strings GitResult::entries() const {
  Strings entries = split(out, std::string_view("\0", 1));
  std::erase(entries, "");
  return entries;
}

GitResult run_git(const Path& directory, Strings arguments, GitOptions options) {
  const ShapedRun shaped;
  options.extra_env["GIT_OPTIONAL_LOCKS"] = "0";
  // The filters are turned off by name, so the run counts only while the configuration stays as it was read: a
  // filter that a file gained in between could have run, and what the run made of the files is not taken.
  const auto configuration = may_filter(arguments) ? git_configuration(directory, options.extra_env) : nullptr;
  if (configuration && !configuration->unreadable.empty()) return {.error = configuration->unreadable};
  make_inert(arguments, configuration ? configuration->foreign_filters : std::set<std::string>{});
  arguments.insert(arguments.begin(), "git");
  RunResult run = run_process(arguments, {.cwd = directory,
                                          .extra_env = std::move(options.extra_env),
                                          .input = std::move(options.input),
                                          .timeout = options.timeout});
  if (configuration && !configuration->holds()) {
    return {.error = "git's configuration changed while it ran, so nothing it made was taken", .unsettled = true};
  }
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
