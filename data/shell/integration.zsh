# Lets a persistent zsh run attached commands. It is sourced once, with __QORVANE_CMDFILE (the file
# that holds the command) and __QORVANE_MARK (the beginning of this shell's marks) set.

# Reports the end of a command. As a prompt hook it also covers a line that was abandoned.
# zsh itself keeps the status for the hooks that follow.
__qorvane_done() {
  local __qorvane_status=$? __qorvane_unread
  # What was typed for an attached command and left unread is dropped, never run as the next line. Only
  # then: as a prompt hook it could take a line that the program has typed for the shell.
  if [[ ${1-} == attached ]]; then
    while read -t 0 </dev/tty; do read -r -s -t 0.01 __qorvane_unread </dev/tty || break; done 2>/dev/null
  fi
  printf '\033]%sdone;%s;%s;%s\007' "$__QORVANE_MARK" "${__QORVANE_TOK-}" "$__qorvane_status" "$PWD" >/dev/tty
  __QORVANE_TOK=
  [[ -o errexit ]] || return "$__qorvane_status"
}

__qorvane_hook() {
  emulate -L zsh
  (( ${precmd_functions[(I)__qorvane_done]} )) || precmd_functions=(__qorvane_done $precmd_functions)
}

# Loads the command of token $1, and leaves $? as it found it.
__qorvane_begin() {
  local __qorvane_status=$?
  __qorvane_hook
  __QORVANE_TOK=$1
  __QORVANE_CMD=$(<"$__QORVANE_CMDFILE")
  print -rs -- "$__QORVANE_CMD" 2>/dev/null
  printf '\033]%sstart\007' "$__QORVANE_MARK" >/dev/tty
  return "$__qorvane_status"
}

typeset -ga precmd_functions
setopt hist_ignore_space 2>/dev/null
__qorvane_hook
stty echo 2>/dev/null
printf '\033]%sready;1\007' "$__QORVANE_MARK"
