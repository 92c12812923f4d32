# Lets a persistent zsh run attached commands. It is sourced before each command, with __QORVANE_CMDFILE
# (the file that holds the command) and __QORVANE_MARK (the beginning of this shell's marks) set, so that
# what a command before it made of these functions does not stay; what is set up once is done only once.
#
# A command's end is reported only once the shell has run everything it runs for it: its precmd hooks and
# what its prompt substitutes, since anything those start would otherwise begin after the report. The
# closing mark ends the command's output; the done mark, with the command's own status and the directory
# that the hooks left, is the last thing the prompt prints.

__qorvane_at_end='%{${__QORVANE_END-}%}'

# Writes to the terminal. A restricted shell (set -r) opens no file for writing: it writes to its own
# output, which no command can have sent elsewhere since. The hooks' errors are silenced by closing the
# error output, for the same reason.
__qorvane_tty() {
  if [[ -o restricted ]]; then \builtin printf "$@"; else \builtin printf "$@" >/dev/tty; fi
}

# Keeps the status of the command that ran and ends its output, once for each command. As the first hook
# it also covers a line that was abandoned, and after a reported end it begins the next round.
__qorvane_closing() {
  \builtin local __qorvane_status=$? __qorvane_unread
  [[ -z ${__QORVANE_ENDED-} ]] || { __QORVANE_TOK=; \builtin unset __QORVANE_STATUS __QORVANE_ENDED; }
  if (( ! ${+__QORVANE_STATUS} )); then
    # What was typed for an attached command and left unread is dropped, never run as the next line. Only
    # then: as a prompt hook it could take a line that the program has typed for the shell.
    if [[ ${1-} == attached ]]; then
      while \builtin read -t 0 </dev/tty; do \builtin read -r -s -t 0.01 __qorvane_unread </dev/tty || break; done 2>&-
    fi
    __QORVANE_STATUS=$__qorvane_status
    __qorvane_tty '\033]%sclosing;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}"
  fi
  # The command may have set the hooks anew. Where ours cannot be put around them, the end is reported at
  # once, before them.
  [[ ${1-} != attached ]] || __qorvane_hook || __qorvane_done now
  [[ -o errexit ]] || \builtin return "$__qorvane_status"
}

# Reports the end, as the last precmd hook: the done mark goes at the end of the prompt, after whatever the
# prompt substitutes, unless it substitutes nothing or cannot take the mark ("now": at once). Called again
# in the same round, it reports the same. zsh itself keeps the status for the hooks that follow.
__qorvane_done() {
  \builtin local __qorvane_status=$?
  \builtin printf -v __QORVANE_END '\033]%sdone;%s;%s;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}" \
    "${__QORVANE_STATUS-$__qorvane_status}" "$PWD"
  __QORVANE_ENDED=1
  # Once, at the end: a mark in front of a substitution would come before what that runs. The prompt reads
  # what it substitutes for its own escapes, so a "%" of the directory is doubled.
  if [[ ${1-} != now && ${(t)PS1} != *readonly* && -o prompt_subst ]] &&
    { [[ $PS1 == "${PS1//$__qorvane_at_end/}$__qorvane_at_end" ]] || PS1=${PS1//$__qorvane_at_end/}$__qorvane_at_end; }; then
    __QORVANE_END=${__QORVANE_END//\%/%%}
  else
    __qorvane_tty '%s' "$__QORVANE_END"
    __QORVANE_END=
  fi
  [[ -o errexit ]] || \builtin return "$__qorvane_status"
} 2>&-

# Puts the closing hook first and the done hook last, wherever they were; false when the hooks cannot be set.
__qorvane_hook() {
  \builtin emulate -L zsh
  # Assigning to a read-only parameter would drop the rest of the line that calls this.
  [[ ${(t)precmd_functions} != *readonly* ]] || \builtin return 1
  precmd_functions=(__qorvane_closing ${precmd_functions:#__qorvane_(closing|done)} __qorvane_done)
  [[ ${precmd_functions[1]-} == __qorvane_closing && ${precmd_functions[-1]-} == __qorvane_done ]]
} 2>&-

# Loads the command of token $1, and leaves $? as it found it, or as $2 says the line found it.
__qorvane_begin() {
  \builtin local __qorvane_status=${2-$?}
  \builtin unset "__qorvane_kept_$1" 2>&-
  __qorvane_hook
  __QORVANE_TOK=$1
  \builtin unset __QORVANE_STATUS __QORVANE_ENDED
  __QORVANE_CMD=$(<"$__QORVANE_CMDFILE")
  \builtin print -rs -- "$__QORVANE_CMD" 2>&-
  __qorvane_tty '\033]%sstart\007' "$__QORVANE_MARK"
  \builtin return "$__qorvane_status"
}

if [[ -z ${__qorvane_set_up-} ]]; then
  \builtin typeset -ga precmd_functions
  \builtin setopt hist_ignore_space 2>/dev/null
  stty echo 2>/dev/null
  __qorvane_set_up=1
fi
__qorvane_hook
\builtin printf '\033]%sready;1\007' "$__QORVANE_MARK"
