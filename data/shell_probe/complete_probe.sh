#!/usr/bin/env bash
# Prints what bash's programmable completion offers for a command line, one candidate a line.
#   complete_probe.sh git checkout ""
# The last argument is the word being completed. A command without a definition prints nothing.

(($# >= 2)) || exit 0
exec 3>&1 >/dev/null 2>&1 </dev/null

for prefix in /usr /usr/local /opt/homebrew /home/linuxbrew/.linuxbrew; do
  if [[ -r $prefix/share/bash-completion/bash_completion ]]; then
    source "$prefix/share/bash-completion/bash_completion"
    break
  fi
done

name=${1##*/}
if ! complete -p -- "$name"; then
  # Definitions are loaded on demand, by a function whose name depends on the version.
  _comp_load -- "$name" || __load_completion "$name"
fi
definition=$(complete -p -- "$name") || exit 0
[[ $definition =~ \ -F\ ([^ ]+) ]] || exit 0
handler=${BASH_REMATCH[1]}

COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMP_TYPE=9
COMP_KEY=9
COMPREPLY=()
# Candidates that are file names end in a slash where they name a directory, as bash shows them.
filenames=
[[ " $definition " == *" -o filenames "* ]] && filenames=1
# It fails outside a real completion, which some definitions take for an error.
compopt() {
  local option= word
  for word in "$@"; do
    [[ $option == -o && $word == filenames ]] && filenames=1
    option=$word
  done
  return 0
}

"$handler" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for candidate in "${COMPREPLY[@]}"; do
  [[ $filenames && $candidate != */ && -d $candidate ]] && candidate+=/
  printf '%s\n' "$candidate" >&3
done
