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
    if (plain) {
      pieces.back() += c;
    } else {
      pieces.back() += c == '\n' ? std::string("\\n") : fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return fmt::format("$'{}'", join(pieces, "'\\\n$'"));
}

std::string base64_quoted(std::string_view text) {
  const std::string digits = base64_encode(text);
  Strings pieces;
  for (size_t at = 0; at < digits.size(); at += longest_piece) pieces.push_back(digits.substr(at, longest_piece));
  return fmt::format(R"sh("$(printf %s {} | base64 -d)")sh", join(pieces, "\\\n"));
}

/// Single quotes, which every shell reads alike.
std::string single_quoted(std::string_view text) { return fmt::format("'{}'", replace_all(text, "'", R"('\'')")); }

/// The text as one word whose value it is. The shell is to take the word from a typed line as it stands.
std::string as_word(std::string_view text, bool plain, ShellKind shell) {
  if (plain) return single_quoted(text);
  // A shell would drop a NUL, or all that follows it, and run a command that nobody has judged.
  const std::string kept = replace_all(text, std::string_view("\0", 1), "\uFFFD");
  return shell == ShellKind::other ? base64_quoted(kept) : c_quoted(kept);
}

bool enables_errexit(std::string_view command) {
  static const Regex set_e(R"((?:^|[;&|({\s])set\s+(?:[-+]\w+\s+)*(?:-[A-Za-z]*e|-[A-Za-z]*o\s+errexit\b))");
  return set_e.test(command);
}

/// The text with each "{b}" replaced by the shell's prefix for builtins.
std::string with_builtins(std::string_view text, ShellKind shell) {
  return replace_all(text, "{b}", builtin_prefix(shell));
}

/// The bodies of two shell functions: one runs the command's text, the other prints the markers around that call and
/// tidies up. In bash and zsh neither starts a process, which would cost more than all the rest.
struct Wrapper {
  std::string_view command;
  std::string_view guard;
  /// Tried first: the command's text as the body of a function, which the shell parses whole before it runs any of
  /// it, called from an `eval` whose one line returns at once. Bash reads what `eval` hands it from a stream of its
  /// own, and a command that turns its line editor off there (`set +o emacs`) swaps the terminal in for that stream:
  /// the rest of the text and the runner's end would never come, and the shell would read its terminal as more of the
  /// text. The `eval` still stops an error that would drop the rest of the line (`set -u`) at the command. A text that
  /// does not parse as a body (a syntax that an option it sets allows) runs as it did, from `eval`.
  std::string_view body = {};
  /// What else the runner removes once the command is over.
  std::string_view tidy = {};
};

/// Undoes what would keep the runner's builtins from being the shell's own: a function named `builtin` or `enable`,
/// and builtins disabled, `builtin` among them. Bash finds its special builtins before any function while it is in
/// POSIX mode, which an assignment turns on; zsh tells its functions by a parameter. What a shell cannot undo (a
/// function made read-only, `enable` itself disabled) leaves it without the markers, and the wait sees it back.
/// The runner's own errors are silenced by closing the error output, never by opening the null device: a restricted
/// shell (`set -r`) opens no file for writing, and would refuse the whole command.
constexpr std::string_view bash_repair =
    R"sh([[ -o posix ]] || { POSIXLY_CORRECT=1; unset -f builtin enable; unset POSIXLY_CORRECT; }; )sh"
    R"sh(\enable builtin 2>&-; {b}enable echo printf read eval set unset trap local declare : [ cd 2>&-)sh";
constexpr std::string_view zsh_repair =
    R"sh([[ -z ${functions[builtin]-}${functions[enable]-} ]] || unfunction builtin enable 2>&-; )sh"
    R"sh(\enable builtin 2>&-; {b}enable echo printf read eval set unset trap local : [ cd 2>&-)sh";

Wrapper wrapper_for(ShellKind shell) {
  // Positional parameters go before the text runs, which sees none of the runner's.
  switch (shell) {
    case ShellKind::bash:
      // Unless functions inherit them, bash sets these traps aside for a call and puts them back after it. Where they
      // do (`set -T`), a DEBUG trap is set aside for the runner's own commands and the command's, and put back after.
      // While the command runs, the last prompt command prints the reread marker. Bash runs its prompt commands there
      // only where it reads more of the command's text from its terminal: a command that turns the line editor off
      // within an `eval` of several lines swaps the rest of that text for the terminal. They are the runner's own, so
      // that an interrupt that unwinds it puts the shell's back; what the command changes of them is kept.
      return {.command = R"sh({b}local -; {b}eval "{b}set --; $1")sh",
              .guard =
                  "{repair}; {b}local - __qorvane_debug_trap=; [[ $- != *T* ]] || { __qorvane_debug_trap=$({b}trap -p "
                  "DEBUG); {b}trap - DEBUG; }; {b}set +e; {reread}; {begin}; {call}; "
                  "{repair}; {prompts}; [[ $- == *E* ]] || {b}trap - ERR; [[ $- == *T* ]] || {b}trap - RETURN DEBUG; "
                  "{after}; [[ -z $__qorvane_debug_trap ]] || {b}eval \"$__qorvane_debug_trap\"",
              .body = R"sh({b}eval "__qorvane_body() { $2"$'\n'"}" 2>&- && __qorvane_run_cmd() { {b}local -; )sh"
                      R"sh({b}eval '{b}set --; __qorvane_body; {b}return "$?"'; } || )sh",
              .tidy = " __qorvane_body"};
    case ShellKind::zsh:
      return {R"sh({ {b}eval "{b}set --; $1"; } always { TRY_BLOCK_ERROR=0; })sh",
              "{repair}; {b}setopt local_options local_traps no_err_exit; {b}trap - DEBUG; {begin}; {call}; {repair}; "
              "{after}"};
    case ShellKind::other:
      break;
  }
  // Without "command", an error inside eval makes a POSIX shell drop the rest of the line.
  return {R"sh({b}eval "{b}set --; $1")sh",
          R"sh({b}set -- "$1" "$2" "${3-}" "$({b}set +o)"; {begin}; {call}; {b}eval "$4" 2>&-; {after})sh"};
}

std::string_view repair_for(ShellKind shell) {
  switch (shell) {
    case ShellKind::bash:
      return bash_repair;
    case ShellKind::zsh:
      return zsh_repair;
    case ShellKind::other:
      break;
  }
  return "";
}

std::string_view runner_name(bool agent_automation) {
  return agent_automation ? "__qorvane_run_agent" : "__qorvane_run_user";
}

std::string_view marker_prefix(bool agent_automation) { return agent_automation ? "__QORVANE_SHELL_" : "__CMD_"; }

/// The marker of `kind` for `id`.
std::string marker(bool agent_automation, std::string_view kind, std::string_view id) {
  return fmt::format("{}{}_{}__", marker_prefix(agent_automation), kind, id);
}

/// Where the runner keeps the start of the id of the last command it ran, for the typed line to tell that it was
/// there: thirty-two random bits tell one run from the one before, and each character typed costs the line editor.
constexpr std::string_view ran_holder = "__qorvane_ran";
constexpr size_t ran_mark_size = 8;

/// The runner, called with the markers' id, the command's text, and a third word when it is to read away the lines
/// typed for the command that the command left unread. It defines the function that runs the text, calls it with the
/// variables in front, and then removes it. Every expansion is quoted and every builtin named as one, so that the
/// shell's own state (`IFS`, functions and aliases called `echo` or `[`) cannot change what it prints.
std::string runner_definition(ShellKind shell, bool agent_automation) {
  const Wrapper wrapper = wrapper_for(shell);
  const std::string call = fmt::format(
      "{}__qorvane_run_cmd() {{ {}; }}; {}{} __qorvane_run_cmd \"$2\" 2>&1; __qorvane_rc=$?; {{b}}unset -f "
      "__qorvane_run_cmd{}",
      wrapper.body, wrapper.command, pager_assignments, agent_automation ? automation_assignments : "", wrapper.tidy);
  // An agent's line is never followed by lines typed for its command, so only the user's runner reads them away:
  // bash and zsh alike read a waiting line within the time-out, and give up at once when there is none.
  std::string after = agent_automation
                          ? fmt::format(R"sh({{b}}printf '{}:%s\n' "$1" "$PWD"; )sh", marker(true, "CWD", "%s"))
                          : R"sh({b}[ -z "${3-}" ] || { while {b}read -r -s -t 0.01 __qorvane_unread; )sh"
                            R"sh(do {b}:; done; {b}unset __qorvane_unread; }; )sh";
  // A command may have made the holder read-only, and a failed assignment would drop the rest of the line.
  after += fmt::format(R"sh({{b}}eval '{}=${{1%"${{1#{}}}"}}' 2>&-; )sh", ran_holder, repeat("?", ran_mark_size));
  after += fmt::format(R"sh({{b}}echo {}:"$__qorvane_rc")sh", marker(agent_automation, "END", R"("$1")"));
  const std::string begin = fmt::format(R"sh({{b}}echo {})sh", marker(agent_automation, "BEGIN", R"("$1")"));
  // The marker is whole only as the command runs, so that reading the prompt commands prints no marker. Bash takes
  // an array's value in parentheses only after a plain `local`, which a function of that name could stand for.
  const std::string reread = fmt::format(
      R"sh({{b}}local __qorvane_reread="\builtin printf '%s_%s__\n' {}REREAD $1" __qorvane_each )sh"
      R"sh(__qorvane_prompt_commands; {{b}}local -a __qorvane_kept 2>&- && )sh"
      R"sh(__qorvane_kept=("${{PROMPT_COMMAND[@]}}" "$__qorvane_reread") && {{b}}local -a PROMPT_COMMAND 2>&- && )sh"
      R"sh(PROMPT_COMMAND=("${{__qorvane_kept[@]}}") && __qorvane_prompt_commands="${{PROMPT_COMMAND[*]}}")sh",
      marker_prefix(agent_automation));
  // The prompt commands that the command set go to the shell's own, past the runner's, without the marker's.
  const std::string prompts =
      R"sh([[ -z ${__qorvane_prompt_commands+set} || ${PROMPT_COMMAND[*]-} == "$__qorvane_prompt_commands" ]] || )sh"
      R"sh({ __qorvane_kept=(); for __qorvane_each in "${PROMPT_COMMAND[@]}"; do )sh"
      R"sh([[ $__qorvane_each == "$__qorvane_reread" ]] || __qorvane_kept+=("$__qorvane_each"); done; )sh"
      R"sh({b}eval 'declare -g PROMPT_COMMAND=("${__qorvane_kept[@]}")' 2>&-; })sh";
  std::string body = replace_all(wrapper.guard, "{repair}", repair_for(shell));
  body = replace_all(body, "{reread}", reread);
  body = replace_all(body, "{prompts}", prompts);
  body = replace_all(body, "{call}", call);
  body = replace_all(body, "{begin}", begin);
  body = replace_all(body, "{after}", after);
  return fmt::format("{}() {{ {}; }}", runner_name(agent_automation), with_builtins(body, shell));
}

}  // namespace

std::string_view builtin_prefix(ShellKind shell) { return shell == ShellKind::other ? "\\command " : "\\builtin "; }

ShellKind shell_kind(std::string_view program) {
  const std::string name = trim_left(Path(program).filename().native(), "-");
  if (name == "bash") return ShellKind::bash;
  return name == "zsh" ? ShellKind::zsh : ShellKind::other;
}

Markers command_markers(std::string_view id, bool agent_automation) {
  return {.begin = marker(agent_automation, "BEGIN", id),
          .end = marker(agent_automation, "END", id),
          .cwd = agent_automation ? marker(true, "CWD", id) : "",
          .reread = marker(agent_automation, "REREAD", id)};
}

std::string shell_payload_for_pty(std::string_view command, std::string_view id, const PayloadOptions& options) {
  // In the shell itself, the first failure would end it.
  const std::string text = enables_errexit(command) ? fmt::format("( {} )", command) : std::string(command);
  // The shell editor takes a typed line one character at a time, so the runner is typed once and kept.
  std::string runner = options.runner_defined ? "" : runner_definition(options.shell, options.agent_automation) + "; ";
  if (!runner.empty() && !options.prompt_mark.empty()) {
    runner.insert(0, fmt::format("PS1={}; ", as_word(fmt::format("{}$ ", options.prompt_mark), false, options.shell)));
  }
  const std::string unread = options.drop_unread ? " 1" : "";
  // A shell without the runner prints the end marker of a command that never ran, with that status. The runner is no
  // operand of "||", which would keep the command's own "set -e" from acting. What tells that it ran is the start of
  // the id it keeps once the command is over, never the status of its call: a handler of names not found (bash's and
  // zsh's) may give any status, and the command may have removed the runner itself. The quotes keep the marker out of
  // the typed line.
  const std::string missing =
      fmt::format(R"sh({{b}}[ "${{{}-}}" = {} ] || {{b}}echo {}END_{}""__:{})sh", ran_holder,
                  id.substr(0, ran_mark_size), marker_prefix(options.agent_automation), id, runner_missing_status);
  return fmt::format("{}{} {} {}{}; {}", runner, runner_name(options.agent_automation), id,
                     as_word(text, is_plainly_simple(command), options.shell), unread,
                     with_builtins(missing, options.shell));
}

}  // namespace qorvane::terminal
