# bash completion for mkupgrade: its commands, the options of each, and
# directories or files for the options that take them.
_mkupgrade() {
  local cur prev words cword
  _init_completion -n = || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'build inspect --help --version' -- "$cur"))
    return
  fi

  case ${words[1]} in
    build)
      case $prev in
        --old | --new | --out)
          _filedir -d
          return
          ;;
        --zip)
          _filedir zip
          return
          ;;
        --bug-list | --program)
          _filedir
          return
          ;;
        --product | --patch | --from | --to | --name)
          return
          ;;
        --target)
          COMPREPLY=($(compgen -W 'linux-x86_64 linux-arm64 windows-x86_64' -- "$cur"))
          return
          ;;
      esac
      if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        case $prev in
          --old | --new | --out) _filedir -d ;;
          --zip) _filedir zip ;;
          --bug-list | --program) _filedir ;;
          --target) COMPREPLY=($(compgen -W 'linux-x86_64 linux-arm64 windows-x86_64' -- "$cur")) ;;
        esac
        return
      fi
      COMPREPLY=($(compgen -W '--old --new --out --zip --product --patch --from
        --to --name --bug-list --program --target --classic --no-checksums --quiet -q --help' -- "$cur"))
      ;;
    inspect)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--json' -- "$cur"))
      else
        _filedir
      fi
      ;;
  esac
} && complete -F _mkupgrade mkupgrade
