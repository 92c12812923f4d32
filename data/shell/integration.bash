# Lets a persistent bash run attached commands. It is sourced once, with __QORVANE_CMDFILE (the file
# that holds the command) and __QORVANE_MARK (the beginning of this shell's marks) set.

# Reports the end of a command. As a prompt hook it also covers a line that Ctrl+C abandoned.
__qorvane_done() {
  local __qorvane_status=$? __qorvane_unread
  # What was typed for an attached command and left unread is dropped, never run as the next line. Only
  # then: as a prompt hook it could take a line that the program has typed for the shell.
  if [[ ${1-} == exempt ]]; then
    while read -r -t 0 </dev/tty; do read -r -s -t 0.01 __qorvane_unread </dev/tty || break; done 2>/dev/null
  fi
  printf '\033]%sdone;%s;%s;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}" "$__qorvane_status" "$PWD" >/dev/tty
  __QORVANE_TOK=
  # The status is passed on, unless that would end the shell: only an "exempt" call is safe from errexit.
  [[ $- == *e* && ${1-} != exempt ]] || return "$__qorvane_status"
}

__qorvane_hook() {
  if [[ -n ${PROMPT_COMMAND+set} && ${PROMPT_COMMAND@a} == *a* ]]; then
    [[ " ${PROMPT_COMMAND[*]}" == *" __qorvane_done"* ]] || PROMPT_COMMAND=(__qorvane_done "${PROMPT_COMMAND[@]}")
  elif [[ ${PROMPT_COMMAND-} != __qorvane_done* ]]; then
    PROMPT_COMMAND="__qorvane_done${PROMPT_COMMAND:+;$PROMPT_COMMAND}"
  fi
} 2>/dev/null

# Loads the command of token $1, and leaves $? as it found it.
__qorvane_begin() {
  local __qorvane_status=$?
  __qorvane_hook
  __QORVANE_TOK=$1
  __QORVANE_CMD=$(<"$__QORVANE_CMDFILE")
  history -s -- "$__QORVANE_CMD" 2>/dev/null
  printf '\033]%sstart\007' "$__QORVANE_MARK" >/dev/tty
  return "$__qorvane_status"
}

HISTCONTROL="ignorespace${HISTCONTROL:+:$HISTCONTROL}"
[[ $(history 1) != *__QORVANE_CMDFILE=* ]] || history -d -1 2>/dev/null
__qorvane_hook
stty echo 2>/dev/null
printf '\033]%sready;1\007' "$__QORVANE_MARK"
