# Lets a persistent bash run attached commands. It is sourced before each command, with __QORVANE_CMDFILE
# (the file that holds the command) and __QORVANE_MARK (the beginning of this shell's marks) set, so that
# what a command before it made of these functions does not stay; what is set up once is done only once.
#
# A command's end is reported only once the shell has run everything it runs for it: its prompt commands
# and what its prompt substitutes, since anything those start would otherwise begin after the report. The
# closing mark ends the command's output; the done mark, with the command's own status and the directory
# that the hooks left, is the last thing the prompt prints.

__qorvane_at_end='\[${__QORVANE_END-}\]'

# Writes to the terminal. A restricted shell (set -r) opens no file for writing: it writes to its own
# output, which no command can have sent elsewhere since. The hooks' errors are silenced by closing the
# error output, for the same reason.
__qorvane_tty() {
  if [[ $- == *r* ]]; then \builtin printf "$@"; else \builtin printf "$@" >/dev/tty; fi
}

# Keeps the status of the command that ran and ends its output, once for each command. As the first prompt
# command it also covers a line that Ctrl+C abandoned, and after a reported end it begins the next round.
__qorvane_closing() {
  \builtin local __qorvane_status=$? __qorvane_unread
  # A command that did not parse (an unclosed quote) leaves bash to show the prompt it drew last, stale, unless
  # a line parses after it.
  [[ ${1-} != exempt ]] || \builtin eval :
  [[ -z ${__QORVANE_ENDED-} ]] || { __QORVANE_TOK=; \builtin unset __QORVANE_STATUS __QORVANE_ENDED; }
  if [[ -z ${__QORVANE_STATUS+set} ]]; then
    # What was typed for an attached command and left unread is dropped, never run as the next line. Only
    # then: as a prompt hook it could take a line that the program has typed for the shell.
    if [[ ${1-} == exempt ]]; then
      while \builtin read -r -t 0 </dev/tty; do \builtin read -r -s -t 0.01 __qorvane_unread </dev/tty || break; done 2>&-
    fi
    __QORVANE_STATUS=$__qorvane_status
    __qorvane_tty '\033]%sclosing;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}"
  fi
  # The command may have set the prompt commands anew. Where the hooks cannot be put around them, the end is
  # reported at once, before them.
  [[ ${1-} != exempt ]] || __qorvane_hook || __qorvane_done now
  # The status is passed on, unless that would end the shell: only an "exempt" call is safe from errexit.
  [[ $- == *e* && ${1-} != exempt ]] || \builtin return "$__qorvane_status"
}

# Reports the end, as the last of the prompt commands: the done mark goes at the end of the prompt, after
# whatever the prompt substitutes, unless it substitutes nothing or cannot take the mark ("now": at once).
# Called again in the same round (a prompt command of the user's that names it), it reports the same.
__qorvane_done() {
  \builtin local __qorvane_status=$?
  \builtin printf -v __QORVANE_END '\033]%sdone;%s;%s;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}" \
    "${__QORVANE_STATUS-$__qorvane_status}" "$PWD"
  __QORVANE_ENDED=1
  # Only once, at the end: a mark in front of a substitution would come before what that runs.
  if [[ ${1-} == now || ${PS1@a} == *r* ]] || ! \builtin shopt -q promptvars ||
    ! { [[ $PS1 == "${PS1//"$__qorvane_at_end"/}$__qorvane_at_end" ]] || PS1=${PS1//"$__qorvane_at_end"/}$__qorvane_at_end; }; then
    __qorvane_tty '%s' "$__QORVANE_END"
    __QORVANE_END=
  fi
  [[ $- == *e* ]] || \builtin return "$__qorvane_status"
} 2>&-

# Puts the closing hook first among the prompt commands and the done hook last, wherever they were; false
# when the prompt commands cannot be set. From bash 5.1 on they are a list, each run on its own, so that
# one that does not parse leaves the hooks alone.
__qorvane_hook() {
  \builtin local __qorvane_each
  \builtin local -a __qorvane_rest; __qorvane_rest=()
  # Assigning to a read-only variable would drop the rest of the line that calls this.
  [[ ${PROMPT_COMMAND@a} != *r* ]] || \builtin return 1
  if [[ -n ${PROMPT_COMMAND+set} && ${PROMPT_COMMAND@a} == *a* ]] || ((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 501)); then
    for __qorvane_each in "${PROMPT_COMMAND[@]}"; do
      [[ $__qorvane_each == __qorvane_closing || $__qorvane_each == __qorvane_done ]] ||
        __qorvane_rest+=("$__qorvane_each")
    done
    PROMPT_COMMAND=(__qorvane_closing "${__qorvane_rest[@]}" __qorvane_done)
  else
    __qorvane_each=${PROMPT_COMMAND-}
    __qorvane_each=${__qorvane_each#__qorvane_closing$'\n'}
    __qorvane_each=${__qorvane_each%$'\n'__qorvane_done}
    PROMPT_COMMAND=__qorvane_closing$'\n'${__qorvane_each:+$__qorvane_each$'\n'}__qorvane_done
  fi
  [[ ${PROMPT_COMMAND[0]-} == __qorvane_closing* && ${PROMPT_COMMAND[*]} == *__qorvane_done ]]
} 2>&-

# Loads the command of token $1, and leaves $? as it found it, or as $2 says the line found it.
__qorvane_begin() {
  \builtin local __qorvane_status=${2-$?}
  \builtin unset -v "__qorvane_kept_$1" 2>&-
  __qorvane_hook
  __QORVANE_TOK=$1
  \builtin unset __QORVANE_STATUS __QORVANE_ENDED
  __QORVANE_CMD=$(<"$__QORVANE_CMDFILE")
  \builtin history -s -- "$__QORVANE_CMD" 2>&-
  __qorvane_tty '\033]%sstart\007' "$__QORVANE_MARK"
  \builtin return "$__qorvane_status"
}

if [[ -z ${__qorvane_set_up-} ]]; then
  HISTCONTROL="ignorespace${HISTCONTROL:+:$HISTCONTROL}"
  [[ $(\builtin history 1) != *__QORVANE_CMDFILE=* ]] || \builtin history -d -1 2>/dev/null
  stty echo 2>/dev/null
  __qorvane_set_up=1
fi
__qorvane_hook
\builtin printf '\033]%sready;1\007' "$__QORVANE_MARK"
