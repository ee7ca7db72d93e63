# bash completion for utf8listing-sweep: its options, the values they take,
# and folders for FOLDER.
_utf8listing_sweep() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  # bash splits "--jobs=4" at '=' into "--jobs", "=", "4".
  local option=
  if [[ $cur == = ]]; then
    option=$prev cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    option=${COMP_WORDS[COMP_CWORD-2]}
  elif [[ $prev == --codepage || $prev == --jobs || $prev == --journal || $prev == --undo ]]; then
    option=$prev
  fi
  case $option in
    --codepage)
      COMPREPLY=($(compgen -W "874 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257 1258 1361 65001" -- "$cur"))
      return ;;
    --jobs)
      COMPREPLY=($(compgen -W "1 2 4 8 16 32 64" -- "$cur"))
      return ;;
    --journal|--undo)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac
  # After "--" every word is FOLDER.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && break
  done
  if [[ $i -eq $COMP_CWORD && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--dry-run --diff --quiet -q --exit-code --json --codepage= --jobs= --journal= --undo= --help -h --version -V --" -- "$cur"))
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$cur"))
}
complete -F _utf8listing_sweep utf8listing-sweep
