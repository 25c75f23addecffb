# SPDX-License-Identifier: MIT
# Bash completion for chunkcure and lencure: option names, the --strip=
# levels and --salvage=approximate, and file names (PNG files and folders)
# elsewhere.  It needs nothing beyond bash itself.

# Sets COMPREPLY to the candidates on standard input, given as whole words
# (for example --strip=crc).  When bash splits words at '=', as it does by
# default, or the option is the word before (--strip crc), the word being
# completed starts after the '=', and so must the candidates.
_chunkcure_reply() {
  local word=$1 candidate
  COMPREPLY=()
  while IFS= read -r candidate; do
    if [[ $word == *=* && ($COMP_WORDBREAKS == *=* || -n $_chunkcure_apart) ]]; then
      COMPREPLY+=("${candidate#*=}")
    else
      COMPREPLY+=("$candidate")
    fi
  done
}

# Folders and PNG files whose names begin with $1, each preceded by $2.
_chunkcure_paths() {
  local value=$1 head=$2 path
  compopt -o filenames 2>/dev/null
  {
    compgen -d -- "$value"
    compgen -f -X '!*.[pP][nN][gG]' -- "$value"
  } | while IFS= read -r path; do printf '%s%s\n' "$head" "$path"; done
}

# The word under the cursor, '=' and all.
_chunkcure_word() {
  local line=${COMP_LINE:0:COMP_POINT}
  printf '%s' "${line##*[[:space:]]}"
}

# True when "--" stands before the word being completed: it is a file name.
_chunkcure_options_ended() {
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && return 0
  done
  return 1
}

_chunkcure() {
  local word
  word=$(_chunkcure_word)
  if _chunkcure_options_ended; then
    _chunkcure_reply "$word" < <(_chunkcure_paths "$word" "")
    return
  fi
  # An option's argument given as the next word: --out FILE, --strip LEVEL.
  local prev= _chunkcure_apart=
  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --out | --prefix | --strip | --suffix) word=$prev=$word _chunkcure_apart=1 ;;
  esac
  case $word in
    --strip=*)
      _chunkcure_reply "$word" < <(compgen -P --strip= \
        -W 'none crc unsafe unused transform color all' -- "${word#--strip=}")
      ;;
    --salvage=*)
      # Its argument is optional, so it is never the next word.
      _chunkcure_reply "$word" < <(compgen -P --salvage= -W 'approximate' -- "${word#--salvage=}")
      ;;
    --out=*)
      _chunkcure_reply "$word" < <(_chunkcure_paths "${word#--out=}" --out=)
      ;;
    --prefix=*)
      compopt -o filenames 2>/dev/null
      _chunkcure_reply "$word" < <(compgen -P --prefix= -d -- "${word#--prefix=}")
      ;;
    --suffix=* | --max=* | --jobs=*)
      COMPREPLY=()
      ;;
    -*)
      _chunkcure_reply "$word" < <(compgen -W '--optimize -o --jobs= -j --salvage --salvage= --strip= --max --max=
        --quiet -q --errors -e --warnings -w --verbose -v --debug --json --out= --suffix= --prefix=
        --recursive -r --help -h --version --' -- "$word")
      [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
      ;;
    *)
      _chunkcure_reply "$word" < <(_chunkcure_paths "$word" "")
      ;;
  esac
}

_lencure() {
  local word
  word=$(_chunkcure_word)
  if [[ $word == -* ]] && ! _chunkcure_options_ended; then
    _chunkcure_reply "$word" < <(compgen -W '--help -h --version --' -- "$word")
  else
    _chunkcure_reply "$word" < <(_chunkcure_paths "$word" "")
  fi
}

complete -F _chunkcure chunkcure
complete -F _lencure lencure
