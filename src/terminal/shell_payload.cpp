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
constexpr std::string_view restored_options =
    "errexit nounset pipefail xtrace verbose noclobber noglob errtrace functrace noexec";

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

std::string encoded(std::string_view command) {
  const std::string text = base64_encode(command);
  Strings pieces;
  for (size_t at = 0; at < text.size(); at += longest_piece) pieces.push_back(text.substr(at, longest_piece));
  return fmt::format(R"sh(eval "$(printf %s {} | base64 -d)")sh", join(pieces, "\\\n"));
}

bool enables_errexit(std::string_view command) {
  static const Regex set_e(R"((?:^|[;&|({\s])set\s+(?:[-+]\w+\s+)*(?:-[A-Za-z]*e|-[A-Za-z]*o\s+errexit\b))");
  return set_e.test(command);
}

/// The fields are the body, the assignments, the function's name, the token and the options to restore.
std::string_view wrapper_for(ShellKind shell) {
  switch (shell) {
    case ShellKind::bash:
      return "{2}() {{ {0}; }}; __qorvane_opts_{3}=$(shopt -po {4}); __qorvane_traps_{3}=$(trap -p ERR RETURN DEBUG); "
             "{1} {2}; {{ __qorvane_payload_rc_{3}=$?; unset -f {2}; eval \"$__qorvane_opts_{3}\"; "
             "trap - ERR RETURN DEBUG; eval \"$__qorvane_traps_{3}\"; unset __qorvane_opts_{3} __qorvane_traps_{3}; "
             "}} >/dev/null 2>&1; (exit \"$__qorvane_payload_rc_{3}\")";
    case ShellKind::zsh:
      return "{2}() {{ setopt local_options local_traps; {{ {0}; }} always {{ TRY_BLOCK_ERROR=0; }}; }}; "
             "{1} {2}; __qorvane_payload_rc_{3}=$?; unset -f {2}; (exit \"$__qorvane_payload_rc_{3}\")";
    case ShellKind::other:
      break;
  }
  return "{2}() {{ {0}; }}; __qorvane_opts_{3}=$(set +o); {1} {2}; {{ __qorvane_payload_rc_{3}=$?; unset -f {2}; "
         "eval \"$__qorvane_opts_{3}\"; unset __qorvane_opts_{3}; }} >/dev/null 2>&1; "
         "(exit \"$__qorvane_payload_rc_{3}\")";
}

}  // namespace

ShellKind shell_kind(std::string_view program) {
  const std::string name = trim_left(Path(program).filename().native(), "-");
  if (name == "bash") return ShellKind::bash;
  return name == "zsh" ? ShellKind::zsh : ShellKind::other;
}

std::string shell_payload_for_pty(std::string_view command, const PayloadOptions& options) {
  std::string body = is_plainly_simple(command) ? std::string(command) : encoded(command);
  // In the shell itself, the first failure would end it.
  if (enables_errexit(command)) body = fmt::format("( {} )", body);
  std::string assignments(pager_assignments);
  if (options.agent_automation) assignments += automation_assignments;
  return fmt::format(fmt::runtime(wrapper_for(options.shell)), body, assignments, "__qorvane_run_" + options.token,
                     options.token, restored_options);
}

}  // namespace qorvane::terminal
