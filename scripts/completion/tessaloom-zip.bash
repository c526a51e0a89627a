# bash completion for tessaloom-zip. The commands and the options of each are
# those of the tool's command table as `tessaloom-zip --help` shows it (the
# case completion_matches_help keeps the two in step). Entry names are
# completed from the archive for the commands that take them.

_tessaloom_zip_commands="list test check extract add remove copy touch rename comment chmod recover"

_tessaloom_zip_options() {
  case "$1" in
    list) echo "-l --long -i --ignore-case -x --exclude -q --quiet -v --verbose" ;;
    test) echo "-i --ignore-case -x --exclude -q --quiet -v --verbose" ;;
    check) echo "-i --ignore-case -q --quiet" ;;
    extract) echo "-i --ignore-case -d --dir -o --overwrite -n --never-overwrite -x --exclude -q --quiet -v --verbose -j --junk-paths -p --pipe -K --keep-setuid --to" ;;
    add) echo "-i --ignore-case -r --recursive --name --date --sync --no-sync -u --update -f --freshen -y --symlinks -D --no-dir-entries" ;;
    remove) echo "-i --ignore-case --sync --no-sync -x --exclude -q --quiet -v --verbose" ;;
    copy) echo "-i --ignore-case --sync --no-sync" ;;
    touch) echo "-i --ignore-case --date --utf8 --sync --no-sync" ;;
    rename | chmod) echo "-i --ignore-case --sync --no-sync" ;;
    comment) echo "-i --ignore-case --entry --sync --no-sync" ;;
    recover) echo "" ;;
  esac
}

_tessaloom_zip() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i
  local -a positional=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -d | --dir | --name | --date | --utf8 | --entry | --to) ((i++)) ;;
      -?*) ;;
      *)
        if [[ -z $command ]]; then
          command=${COMP_WORDS[i]}
        else
          positional+=("${COMP_WORDS[i]}")
        fi
        ;;
    esac
  done
  case "$prev" in
    -d | --dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --utf8)
      COMPREPLY=($(compgen -W "on off" -- "$cur"))
      return
      ;;
    --date | --name)
      COMPREPLY=()
      return
      ;;
    --to)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$_tessaloom_zip_commands --help --version" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_tessaloom_zip_options "$command")" -- "$cur"))
    return
  fi
  # The entries of the archive, for the arguments that name entries (chmod
  # names its archive after the mode; --entry names an entry of comment's).
  local archive=${positional[0]-}
  [[ $command == chmod ]] && archive=${positional[1]-}
  if [[ $prev == --entry ]]; then
    [[ $command == comment && -n $archive && -f $archive ]] || return
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" list -q "$archive" 2>/dev/null)" -- "$cur"))
    return
  fi
  if [[ -n $archive && -f $archive ]]; then
    case "$command" in
      rename)
        [[ ${#positional[@]} -ge 2 ]] && return
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" list -q "$archive" 2>/dev/null)" -- "$cur"))
        return
        ;;
      list | test | check | extract | remove | touch | chmod)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" list -q "$archive" 2>/dev/null)" -- "$cur"))
        return
        ;;
    esac
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -o filenames -o bashdefault -F _tessaloom_zip tessaloom-zip
