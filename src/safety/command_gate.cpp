// The gate of shell commands.

#include "base/utf8.hpp"
#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
#include "safety/credential_reads.hpp"
#include "safety/gate.hpp"
#include "safety/private_files.hpp"
#include "safety/runtime_state.hpp"
#include "safety/shell_syntax.hpp"

namespace qorvane::safety {
namespace {

using Verdict = std::optional<PolicyDecision>;

std::string_view shell_of(const PolicyContext& context) {
  return context.shell.empty() ? std::string_view(context.agent_id) : std::string_view(context.shell);
}

bool is_redirection(std::string_view word) { return is_one_of(word, {">", ">>", "2>", "&>"}); }

/// Whether a shell's line editor could run other text than the keys spell out: a control key, Tab
/// or an escape sequence edits the line, and `!` or a leading `^` recalls history.
bool rewrites_typed_lines(std::string_view keys) {
  static const Regex history(R"((?:^|\n)\s*\^|![^\s=(])");
  const auto edits = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F; };
  return std::ranges::any_of(keys, edits) || history.test(keys);
}

/// The words that name what the command writes.
Strings extract_paths(std::string_view command) {
  const Strings words = syntax::loose_words(command);
  if (words.empty()) return {};
  const bool writes = is_one_of(Path(words.front()).filename().native(),
                                {"cp", "dd", "ln", "mv", "rm", "scp", "tee", "zip", "gzip", "bzip2", "chgrp", "chmod",
                                 "chown", "mkdir", "rmdir", "rsync", "touch", "install"});
  Strings paths;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.starts_with('-') || is_redirection(word)) continue;
    if (i > 0 && is_redirection(words[i - 1])) {
      if (!word.starts_with("/dev/")) paths.push_back(word);
    } else if (word.starts_with("of=")) {
      paths.push_back(remove_prefix(word, "of="));
    } else if (writes && (i == 0 ? word.starts_with('/') : !word.starts_with('$'))) {
      paths.push_back(word);
    }
  }
  return paths;
}

class CommandGate {
 public:
  CommandGate(const Gate& gate, std::string command)
      : gate_(gate),
        command_(std::move(command)),
        enforcing_(gate.enforcing() || (gate.context().strict && !gate.disabled())) {}

  PolicyDecision judge() {
    if (auto verdict = check_length()) return *verdict;
    const bool sudo = notice_sudo();
    const Analysis analysis = analyze(command_);
    variants_ = effective_commands(command_, analysis);

    const PolicyConfig& config = gate_.config();
    if (auto verdict = match(config.deny, config.deny_screen, PolicyAction::deny, "deny", !gate_.disabled()))
      return *verdict;
    if (auto verdict = gate_.disabled() ? Verdict() : check_tiers(analysis)) return *verdict;
    if (sudo && enforcing_) return {PolicyAction::needs_approval, "sudo", "sudo commands require approval"};
    if (auto verdict =
            match(config.needs_approval, config.approval_screen, PolicyAction::needs_approval, "approval", enforcing_))
      return *verdict;
    if (auto verdict = check_paths(); verdict && enforcing_) return *verdict;
    return gate_.allow();
  }

 private:
  Verdict check_length() const {
    const int64_t limit = gate_.config().values["maxCommandLength"].as_int(10000);
    const size_t length = char_count(command_);
    if (std::cmp_less_equal(length, limit)) return std::nullopt;
    gate_.record(PolicyAction::deny, fmt::format("command too long ({} > {})", length, limit));
    return PolicyDecision{.action = PolicyAction::deny,
                          .reason = fmt::format("Exceeds max command length ({} chars)", limit)};
  }

  bool notice_sudo() const {
    const Strings words = split_words(command_, 1);
    if (!gate_.config().values["blockSudo"].as_bool(true) || words.size() < 2 || words.front() != "sudo") return false;
    gate_.record(PolicyAction::needs_approval, "sudo detected");
    return true;
  }

  /// Records each match of a rule with a variant; when the rules are `binding`, the first one decides.
  Verdict match(const std::vector<Regex>& rules, const std::optional<std::vector<Regex>>& screen, PolicyAction action,
                std::string_view kind, bool binding) const {
    if (screened_out(screen)) return std::nullopt;
    for (const Regex& rule : rules) {
      for (const auto& variant : variants_) {
        if (!rule_matches(rule, variant)) continue;
        std::string reason = fmt::format("Matched {} rule: {}", kind, rule.pattern());
        if (variant != command_) reason += fmt::format(" (resolved from obfuscated form as: {})", variant);
        gate_.record(action, reason);
        if (binding) return PolicyDecision{action, rule.pattern(), reason};
      }
    }
    return std::nullopt;
  }

  /// Whether the screen of a rule list finds none of its rules in any variant; a screen that gives up decides nothing.
  bool screened_out(const std::optional<std::vector<Regex>>& screen) const {
    if (!screen) return false;
    try {
      return std::ranges::none_of(*screen, [&](const Regex& part) {
        return std::ranges::any_of(variants_, [&](const std::string& variant) { return part.test(variant); });
      });
    } catch (const RegexError&) {
      return false;
    }
  }

  /// What asks or is denied in audit mode too, whatever the rule lists say.
  Verdict check_tiers(const Analysis& analysis) const {
    const auto any = [&](const auto& test) { return std::ranges::any_of(variants_, test); };
    if (gate_.context().typed && rewrites_typed_lines(command_)) {
      return gate_.ask(
          "Keys that edit the line or recall history (a control key, Tab, an escape sequence, ! or ^) can change what "
          "runs; what will execute cannot be determined before it runs");
    }
    if (analysis.risks.contains(Risk::unresolved_command)) {
      return gate_.ask(
          "Command produced at runtime (a substitution or variable, a program fed to a shell or interpreter through "
          "a pipe, or commands typed by a launcher); what will execute cannot be determined before it runs");
    }
    if (is_unsafe_shared_temp_cleanup(command_)) {
      return gate_.deny(
          "unsafe shared-temp cleanup: find starts at the shared root without -mindepth 1 and feeds a delete operation",
          "shared-temp-root");
    }
    if (any(is_delete_command))
      return gate_.ask("delete command always requires approval (audit and enforce modes alike)");
    if (any(is_destructive_git_command)) {
      return gate_.ask("destructive git command always requires approval (audit and enforce modes alike)");
    }
    // What each variant writes is read once, for both tiers.
    std::vector<StateWrites> writes;
    std::ranges::transform(variants_, std::back_inserter(writes),
                           [&](const auto& variant) { return state_writes(variant, gate_.cwd()); });
    bool mutates = false;
    for (size_t at = 0; at < variants_.size() && !mutates; ++at)
      mutates = writes[at].runtime_state || mutates_state_elsewhere(variants_[at]);
    if (mutates) {
      return gate_.ask(
          "command writes runtime state under ~/.qorvane; always requires approval (audit and enforce modes alike)");
    }
    if (std::ranges::any_of(writes, [](const StateWrites& each) { return each.guarded_store.has_value(); })) {
      // The command as written names the store, where it names one; variants[0] is the command itself.
      const auto stake = writes.front().guarded_store.value_or(guarded_stores_stake);
      return gate_.ask(fmt::format(
          "command writes a store that {}; always requires approval (audit and enforce modes alike)", stake));
    }
    if (any(starts_this_program)) {
      return gate_.ask(
          "command starts qorvane-cli, whose own commands can change the policy, the trust, keys and the sign-in; "
          "always requires approval (audit and enforce modes alike)");
    }
    if (any(schedules_work_elsewhere)) return gate_.ask(std::string(schedules_reason));
    if (any(is_credential_exfiltration)) {
      return gate_.deny("reads credential material and sends it off the machine in the same command",
                        "credential-exfiltration");
    }
    if (any(names_credential_material) ||
        reads_credential_material(command_, directories(), shell_of(gate_.context()), &analysis)) {
      return gate_.ask(std::string(credential_access_reason), "credential-access");
    }
    if (any([&](const auto& variant) { return is_unbounded_recursion(variant, gate_.cwd()); })) {
      return gate_.ask(
          "recursive walk with no depth bound, outside the working directory: bound it (-maxdepth, a named "
          "subdirectory) or approve the full scan");
    }
    return std::nullopt;
  }

  /// Where the command may start: its shell's directory, and the one that its caller names.
  std::vector<Path> directories() const {
    std::vector<Path> directories{gate_.cwd()};
    if (const Path& elsewhere = starting_elsewhere(); !elsewhere.empty()) directories.push_back(elsewhere);
    return directories;
  }

  /// Whether the command writes runtime state from the directory that its caller names.
  bool mutates_state_elsewhere(const std::string& variant) const {
    const Path& elsewhere = starting_elsewhere();
    return !elsewhere.empty() && is_runtime_state_mutation(variant, elsewhere);
  }

  /// The directory that the caller names, where it really is: resolved once for every tier that asks.
  const Path& starting_elsewhere() const {
    if (!elsewhere_ && !gate_.context().starts_in.empty())
      elsewhere_ = real_path(gate_.cwd() / gate_.context().starts_in);
    return elsewhere_ ? *elsewhere_ : no_directory_;
  }

  Verdict check_paths() const {
    Strings roots = gate_.config().values["allowedRoots"].strings();
    if (!gate_.context().cwd.empty()) roots.push_back(gate_.cwd());
    if (roots.empty()) return std::nullopt;
    for (const auto& path : extract_paths(command_)) {
      const Path resolved = real_path(gate_.cwd() / path);
      if (is_within_any(resolved, roots)) continue;
      return gate_.ask(fmt::format("Path '{}' resolves to '{}' outside allowedRoots", path, resolved.string()));
    }
    return std::nullopt;
  }

  const Gate& gate_;
  mutable std::optional<Path> elsewhere_;
  const Path no_directory_;
  std::string command_;
  bool enforcing_;
  Strings variants_;
};

}  // namespace

PolicyDecision evaluate(std::string_view command, const PolicyContext& context) {
  if (Outcome native = private_files::check_native_execution(); !native)
    return {.action = PolicyAction::deny, .reason = std::move(native.message)};
  const std::string line = unwrap_parent(command);
  Path cwd = context.cwd;
  PolicyDecision decision = Gate::decide(command, context, [&](const Gate& gate) {
    cwd = gate.cwd();  // the process's, when the caller names none: looked up once
    return CommandGate(gate, line).judge();
  });
  // What a line gives its variables is judged with the next line of its shell. A value kept from a line that was
  // refused only widens what is judged.
  remember_shell_line(shell_of(context), line, context.starts_in.empty() ? cwd : cwd / context.starts_in);
  return decision;
}

}  // namespace qorvane::safety
