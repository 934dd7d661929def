# bash completion for quav-scan. Every option of `quav-scan --help` is here (tests/package_test.sh
# checks it); those that take a value complete a file name where the value is one.
_quav_scan() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    --encoding)
      COMPREPLY=($(compgen -W 'auto bytes utf-8 utf-16le utf-16be' -- "$cur"))
      return
      ;;
    -o | --output | --files-from)
      _filedir
      return
      ;;
    -w | --search | -s | --start | -b | --back | -a | --ahead | -t | --terminators | \
      --include | --exclude | --exclude-dir)
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-h --help --version --addresses --mail --no-mail --encoding -w --search -s --start -b --back
      -t --terminators -a --ahead -o --output -c --count -q --quiet -u --unique
      -r --recursive -L --follow-links --include --exclude --exclude-dir -z --decompress --counts --csv
      --json --files-with-counts -H --with-filename -l --files-with-matches --null
      --files-from --merge' -- "$cur"))
    return
  fi
  _filedir
}
complete -F _quav_scan quav-scan
