/*
 * Sorts command lines into the kinds that the policy treats specially, by named patterns and by
 * parsing a line into segments. The single tests strip wrappers from their text first, and several
 * look for a cheap word before any pattern runs. always_asks puts most of them in order and
 * returns the first that holds. The matching runs inside true_unless_cleared, so a text that can't
 * be judged counts as a match.
 */
#include "safety/classifiers.hpp"

#include "base/data.hpp"
#include "safety/command_parse.hpp"
#include "safety/pattern_table.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety {
namespace {

// Bounds the unwrapping loop: a seventeenth nested wrapper stays on the text.
constexpr int most_parent_wrappers = 16;

bool found(std::string_view pattern, std::string_view text) { return command_patterns().test(pattern, text); }

/// The path that a walk starts at, behind its options and `leading` words of its own.
std::string recursion_target(std::string_view arguments, int leading) {
  const Strings words = split_words(arguments);
  for (size_t at = 0; at < words.size(); ++at) {
    if (found("walk_option", words[at])) {
      // Skips the word after the option too, since it is the option's value and would otherwise be
      // taken for the path.
      ++at;
    } else if (!words[at].starts_with('-') && leading-- == 0) {
      return words[at];
    }
  }
  // With no path named, the walk starts in the working directory, which escapes_working_directory
  // reads as staying inside.
  return ".";
}

bool escapes_working_directory(std::string_view word, const Path& cwd) {
  const std::string target = trim(word, "'\"");
  if (target.empty() || target == "." || target.starts_with('-')) return false;
  const Path directory = real_path(cwd.empty() ? current_dir() : cwd);
  // An absolute target replaces the directory when joined, so /etc is judged as itself. From
  // /srv/app, "../x" resolves to /srv/x and escapes, while "src" stays within.
  return !is_within(real_path(directory / expand_user(target)), directory);
}

}  // namespace

std::string unwrap_parent(std::string_view command) {
  constexpr std::string_view opening = "parent(";
  command = trim_view(command);
  // Each round takes off one wrapper and trims again: "parent(parent(ls))" becomes "parent(ls)",
  // then "ls". A wrapper without its closing bracket at the end is left alone.
  for (int i = 0; i < most_parent_wrappers && command.starts_with(opening) && command.ends_with(')'); ++i) {
    command = trim_view(command.substr(opening.size(), command.size() - opening.size() - 1));
  }
  return std::string(command);
}

std::string unwrap_sudo(std::string_view command) {
  return command_patterns().one("sudo").replace(unwrap_parent(command), "");
}

// Each tier first looks for a word that every one of its patterns needs, which costs far less on a
// long line than the patterns do.

bool is_delete_command(std::string_view command) {
  // The word list must name a word for each form that the delete pattern matches, or that form is
  // turned away before the pattern sees it.
  return contains_any(command, {"rm", "unlink", "shred", "find", "rsync", "tar", "zip"}) &&
         true_unless_cleared([&] { return found("delete", unwrap_sudo(command)); });
}

bool is_destructive_git_command(std::string_view command) {
  return contains(command, "git") &&
         contains_any(command, {"reset", "checkout", "switch", "restore", "push", "branch", "tag", "update-ref",
                                "filter-", "reflog", "stash", "worktree", "clean"}) &&
         true_unless_cleared([&] {
           const std::string text = unwrap_sudo(command);
           // A dry run excuses only the clean: a line that also matches git_loss still counts.
           return found("git_loss", text) || (found("git_clean", text) && !found("git_dry_clean", text));
         });
}

// The order decides which reason is reported when several hold: a line that both deletes and names
// a credential gives deletes. Most tests run over every spelling from effective_commands, while
// the guarded-store test takes the whole unwrapped line. A new AlwaysAsks value needs its place in
// this order.
AlwaysAsks always_asks(std::string_view command) {
  const std::string text = unwrap_parent(command);
  const Analysis analysis = analyze(text);
  const Strings spellings = effective_commands(text, analysis);
  const auto any = [&](bool (*test)(std::string_view)) { return std::ranges::any_of(spellings, test); };
  if (any(is_delete_command)) return AlwaysAsks::deletes;
  if (any(is_destructive_git_command)) return AlwaysAsks::destructive_git;
  if (analysis.risks.contains(Risk::unresolved_command)) return AlwaysAsks::unresolved;
  if (writes_guarded_store(text)) return AlwaysAsks::guarded_store;
  if (any(starts_this_program)) return AlwaysAsks::starts_this_program;
  if (any(schedules_work_elsewhere)) return AlwaysAsks::schedules;
  if (any(names_credential_material)) return AlwaysAsks::credential;
  return AlwaysAsks::none;
}

bool is_unsafe_shared_temp_cleanup(std::string_view command) {
  const std::string text = unwrap_parent(command);
  // Needs all three: a sweep of a temporary directory, no depth guard, and a delete. A sweep that
  // only lists isn't reported.
  return true_unless_cleared(
      [&] { return found("temp_sweep", text) && !found("depth_guard", text) && is_delete_command(text); });
}

bool names_credential_material(std::string_view command) {
  return true_unless_cleared([&] { return found("credential", unwrap_parent(command)); });
}

bool schedules_work_elsewhere(std::string_view command) {
  const Json& words = data_json("safety/command_words.json");
  static const Strings schedulers = words["schedulers"].strings();
  static const Strings starting = words["unit_starting_verbs"].strings();
  // "system" stands for both systemctl and systemd-run. A scheduler added to the word file also
  // needs a match here, or its commands return false before they are parsed.
  if (!contains_any(command, {"at", "batch", "crontab", "system"})) return false;
  return true_unless_cleared([&] {
    return std::ranges::any_of(analyze(unwrap_parent(command)).segments, [&](const Segment& segment) {
      const Strings arguments = split_words(segment.command);
      const auto has = [&](std::initializer_list<std::string_view> flags) {
        return std::ranges::any_of(arguments, [&](const std::string& word) { return is_one_of(word, flags); });
      };
      if (has_item(schedulers, segment.program)) {
        // Listing, showing and removing jobs schedule nothing.
        if (segment.program == "at") return !has({"-l", "-r", "-d", "-c"});
        // So "crontab -l" is no scheduling, but "crontab jobs.txt" is, as it installs new lines.
        if (segment.program == "crontab") return !has({"-l", "-r"});
        return true;
      }
      // A systemctl call counts only with --user and a starting verb among its words; one without
      // --user is not this test's concern.
      if (segment.program != "systemctl" || !has({"--user"})) return false;
      return std::ranges::any_of(arguments, [&](const std::string& word) { return has_item(starting, word); });
    });
  });
}

bool starts_this_program(std::string_view command) {
  // The running file's own name is tested beside the fixed one, so a renamed binary is still
  // recognised.
  static const std::string own_name = executable_path().filename().string();
  if (!contains(command, "qorvane") && !contains(command, own_name)) return false;
  return true_unless_cleared([&] {
    return std::ranges::any_of(analyze(unwrap_parent(command)).segments, [](const Segment& segment) {
      if (segment.program != "qorvane-cli" && segment.program != own_name) return false;
      const Strings words = split_words(segment.command);
      // A bare call counts as a start. Otherwise every argument must be a version or help flag to
      // be excused: "qorvane-cli --version" is, "qorvane-cli --version run" isn't.
      return words.size() < 2 ||
             !std::all_of(
                 words.begin() + 1, words.end(),
                 [](const std::string& word) { return is_one_of(word, {"--version", "-V", "--help", "-h"}); });
    });
  });
}

bool is_credential_path(const Path& path) {
  // With a trailing slash a folder of keys, such as ~/.ssh, is named as its files are.
  return names_credential_material(path.native()) || names_credential_material(path.native() + "/");
}

bool is_credential_exfiltration(std::string_view command) {
  return true_unless_cleared([&] {
    const std::string text = unwrap_parent(command);
    // The one egress pattern first: most commands send nothing.
    return found("egress", text) && (found("credential", text) || found("credential_store", text));
  });
}

bool is_unbounded_recursion(std::string_view command, const Path& cwd) {
  if (!contains_any(command, {"find", "du", "tree", "ls", "cp", "rg", "ag", "grep"})) return false;
  return true_unless_cleared([&] {
    const std::string text = unwrap_sudo(command);
    const auto any_escapes = [&](std::string_view kind, int leading) {
      // Group 1 of each match holds the walk's arguments. One walk that leaves the directory is
      // enough, even if others on the line stay inside.
      return std::ranges::any_of(command_patterns().find_all(kind, text), [&](const Regex::Match& walk) {
        return escapes_working_directory(recursion_target(walk.view(1), leading), cwd);
      });
    };
    return any_escapes("walk", 0) || any_escapes("search", 1);
  });
}

}  // namespace qorvane::safety
