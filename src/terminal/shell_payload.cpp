#include "terminal/shell_payload.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::terminal {
namespace {

constexpr std::string_view pager_assignments = "GIT_PAGER=cat PAGER=cat LESS=FRX SYSTEMD_PAGER=cat";
constexpr std::string_view automation_assignments =
    " GIT_TERMINAL_PROMPT=0 GIT_EDITOR=true DEBIAN_FRONTEND=noninteractive";

/// A terminal in line mode silently drops what a line holds beyond 4095 bytes.
constexpr size_t longest_piece = 1000;

/// Plain words joined by operators: nothing for the line editor, history expansion or the parser to object to.
bool is_plainly_simple(std::string_view command) {
  static const Regex simple(R"re(
    (?(DEFINE)
      (?<reserved> (?:if|then|elif|else|fi|for|foreach|while|until|repeat|do|done|end|case|esac|in|select
                     |function|time|coproc|nocorrect) \b)
      (?<word> (?!=) (?: [\w@%+=:,./-] | '[^[:^print:]'!#<]*+' | "[^[:^print:]"!#<$`\\]*+" )++)
      (?<command> (?!(?&reserved)) [\w./][\w+./-]*+ (?:\ ++(?&word))*+)
    )
    (?&command) (?: \ *+ (?:&&|\|\|?|;) \ *+ (?&command) )*+
  )re",
                            Regex::extended | Regex::ascii);
  return command.size() <= longest_piece && is_ascii(command) && simple.full_match(command);
}

/// The text as one word in C-style quotes, which bash and zsh decode without starting a process.
std::string c_quoted(std::string_view text) {
  Strings pieces(1);
  for (const char c : text) {
    if (pieces.back().size() >= longest_piece) pieces.emplace_back();
    const bool plain = c >= ' ' && c <= '~' && c != '\'' && c != '\\' && c != '!';
    pieces.back() += plain ? std::string(1, c) : fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  }
  return fmt::format("$'{}'", join(pieces, "'\\\n$'"));
}

std::string base64_quoted(std::string_view text) {
  const std::string digits = base64_encode(text);
  Strings pieces;
  for (size_t at = 0; at < digits.size(); at += longest_piece) pieces.push_back(digits.substr(at, longest_piece));
  return fmt::format(R"sh("$(printf %s {} | base64 -d)")sh", join(pieces, "\\\n"));
}

std::string encoded(std::string_view command, ShellKind shell) {
  // A shell would drop a NUL, or all that follows it, and run a command that nobody has judged.
  const std::string text = replace_all(command, std::string_view("\0", 1), "\uFFFD");
  // Without "command", an error inside eval makes a POSIX shell drop the rest of the line.
  return shell == ShellKind::other ? "command eval " + base64_quoted(text) : "eval " + c_quoted(text);
}

bool enables_errexit(std::string_view command) {
  static const Regex set_e(R"((?:^|[;&|({\s])set\s+(?:[-+]\w+\s+)*(?:-[A-Za-z]*e|-[A-Za-z]*o\s+errexit\b))");
  return set_e.test(command);
}

/// The bodies of two shell functions: one holds the command, the other calls it and tidies up.
/// In bash and zsh neither starts a process, which would cost more than all the rest.
struct Wrapper {
  std::string_view command;
  std::string_view guard;
};

Wrapper wrapper_for(ShellKind shell) {
  switch (shell) {
    case ShellKind::bash:
      // Unless functions inherit them, bash sets these traps aside for a call and puts them back after it.
      return {"local -; {body}",
              "local -; set +e; {call}; [[ $- == *E* ]] || trap - ERR; [[ $- == *T* ]] || trap - RETURN DEBUG"};
    case ShellKind::zsh:
      return {"{ {body}; } always { TRY_BLOCK_ERROR=0; }", "setopt local_options local_traps no_err_exit; {call}"};
    case ShellKind::other:
      break;
  }
  return {"{body}", R"sh(set -- "$(set +o)"; {call}; eval "$1" 2>/dev/null)sh"};
}

std::string_view runner_name(bool agent_automation) {
  return agent_automation ? "__qorvane_run_agent" : "__qorvane_run_user";
}

/// The runner that calls the command's function with the variables in front, and then removes it.
std::string runner_definition(ShellKind shell, bool agent_automation) {
  const std::string call = fmt::format("{}{} __qorvane_run_cmd 2>&1; __qorvane_rc=$?; unset -f __qorvane_run_cmd",
                                       pager_assignments, agent_automation ? automation_assignments : "");
  return fmt::format("{}() {{ {}; }}", runner_name(agent_automation),
                     replace_all(wrapper_for(shell).guard, "{call}", call));
}

}  // namespace

ShellKind shell_kind(std::string_view program) {
  const std::string name = trim_left(Path(program).filename().native(), "-");
  if (name == "bash") return ShellKind::bash;
  return name == "zsh" ? ShellKind::zsh : ShellKind::other;
}

std::string shell_payload_for_pty(std::string_view command, const PayloadOptions& options) {
  std::string body = is_plainly_simple(command) ? std::string(command) : encoded(command, options.shell);
  // In the shell itself, the first failure would end it.
  if (enables_errexit(command)) body = fmt::format("( {} )", body);
  // The shell editor takes a typed line one character at a time, so the runner is typed once and kept.
  const std::string runner =
      options.runner_defined ? "" : runner_definition(options.shell, options.agent_automation) + "; ";
  return fmt::format("__qorvane_rc={}; {}__qorvane_run_cmd() {{ {}; }}; {}", runner_missing_status, runner,
                     replace_all(wrapper_for(options.shell).command, "{body}", body),
                     runner_name(options.agent_automation));
}

}  // namespace qorvane::terminal
