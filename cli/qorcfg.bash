# Bash completion for qorcfg: the commands, the commands of each family
# (addr, proxy, outproxy, pubkey, product, hive), each command's options,
# file names where a command takes a file, and the store's entry names for
# the NAME of get, set and unset (read with `qorcfg list`, from the store or
# the --file the line names, with its --registry). Installed as
# /usr/share/bash-completion/completions/qorcfg.

# The entry names of the store that begin with $1; the rest of the
# arguments are options for `qorcfg list` (--registry, --file).
_qorcfg_names() {
  local prefix=$1 line
  shift
  COMPREPLY=()
  while IFS= read -r line; do
    line=${line%%=*}
    [[ $line == "$prefix"* ]] && COMPREPLY+=("$line")
  done < <(qorcfg "$@" 2>/dev/null)
}

_qorcfg() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="get set unset apply list check edit backup restore init where keygen seal unseal
    export-e2e import-e2e addr proxy outproxy pubkey product register unregister products
    version check-version check-disk response-file install-result create-tables start stop
    serve sync publish hive"

  # Options that take a file name, and options that take another value.
  case $prev in
    --registry | --file | --key | --key-out | --hook | --store | --state | --cacert | --cert | \
      --password-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --type | --interval | --hook-timeout | --extra | --driver | --default | --endpoints | --prefix | \
      --user | --retry-max)
      return
      ;;
  esac

  # The command: the first word that is not an option (or --registry's value).
  local i command="" sub="" command_at=0 positionals=0 registry=() file=()
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --registry) registry=(--registry "${words[i + 1]}"); ((i++)) ;;
      --file) file=(--file "${words[i + 1]}"); ((i++)) ;;
      --default | --key | --key-out | --type | --interval | --hook | --hook-timeout | --extra | \
        --driver | --endpoints | --prefix | --store | --cacert | --cert | --user | --password-file | \
        --retry-max)
        ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
          command_at=$i
        else
          [[ -z $sub ]] && sub=${words[i]}
          ((positionals++))
        fi
        ;;
    esac
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--registry --help --help-all --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local options="--help" files=""
  case $command in
    addr | pubkey | product)
      [[ -z $sub ]] && { COMPREPLY=($(compgen -W "add remove list" -- "$cur")); return; }
      [[ $sub == list ]] && options+=" --json"
      ;;
    proxy)
      [[ -z $sub ]] && { COMPREPLY=($(compgen -W "add remove list" -- "$cur")); return; }
      [[ $sub == add ]] && options+=" --credentials"
      [[ $sub == list ]] && options+=" --json --show-password"
      ;;
    outproxy)
      [[ -z $sub ]] && { COMPREPLY=($(compgen -W "add remove list" -- "$cur")); return; }
      [[ $sub == list ]] && options+=" --json --show-password"
      ;;
    hive)
      [[ -z $sub ]] && { COMPREPLY=($(compgen -W "get set unset list" -- "$cur")); return; }
      [[ $sub == set ]] && options+=" --dword"
      [[ $sub == list ]] && options+=" --json"
      [[ $sub == get || $sub == set || $sub == unset ]] && ((cword == command_at + 2)) &&
        { COMPREPLY=($(compgen -W "QOR" -- "$cur")); return; }
      ;;
    get | set | unset)
      options+=" --file"
      [[ $command == get ]] && options+=" --default --quiet"
      if [[ $cur != -* ]] && ((positionals == 0)); then
        _qorcfg_names "$cur" "${registry[@]}" list "${file[@]}"
        return
      fi
      ;;
    apply) options+=" --file"; files=1 ;;
    list | check) options+=" --file" ;;
    edit) options+=" --file" ;;
    backup | restore | init | keygen | response-file | import-e2e) files=1 ;;
    export-e2e) options+=" --key --type"; files=1 ;;
  esac
  case $command in
    keygen) options+=" --register" ;;
    unseal) options+=" --show-password" ;;
    import-e2e) options+=" --key-out" ;;
    products | version | list) options+=" --json" ;;
    check-disk) options+=" --default"; files=1 ;;
    install-result) options+=" --reset" ;;
    create-tables) options+=" --extra --driver" ;;
    serve) options+=" --interval --hook --hook-timeout" ;;
    sync | publish)
      options+=" --endpoints --prefix --store --cacert --cert --key --user --password-file"
      [[ $command == sync ]] && options+=" --state --once --retry-max"
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [[ -n $files ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _qorcfg qorcfg
