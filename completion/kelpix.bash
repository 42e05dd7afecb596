# bash completion for kelpix. Commands and options come from the program's
# own --help, so they follow the installed version.

_kelpix_commands() {
    "$1" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z0-9-]*\).*/\1/p'
}

# Options of a command, one per line, with " ARG" when the option takes a value.
# They are the option lines of the help and the [--option ARG] of its usage line.
_kelpix_options() {
    local help
    help=$("$1" "$2" --help 2>/dev/null)
    {
        sed -n 's/^ *\(-[a-z], \)\{0,1\}\(--[a-z][a-z0-9-]*\)\( [A-Z][A-Za-z.]*\)\{0,1\}.*/\2\3/p' <<<"$help"
        echo --help
        sed -n 's/^Usage: //p' <<<"$help" | grep -o '\[--[a-z][a-z0-9-]*\( [A-Z][A-Za-z.]*\)\{0,1\}\]' | tr -d '[]'
    } | sort -u
}

_kelpix() {
    local cur prev prog cmd i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    prog=${COMP_WORDS[0]}

    # The command: the first word after the program that is not an option.
    cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done

    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_kelpix_commands "$prog")" -- "$cur"))
        fi
        return 0
    fi

    local opts line takes_value=
    opts=$(_kelpix_options "$prog" "$cmd")
    if [[ $prev == --* ]]; then
        while IFS= read -r line; do
            [[ ${line%% *} == "$prev" && $line == *" "* ]] && takes_value=${line#* }
        done <<<"$opts"
    fi

    if [[ -n $takes_value ]]; then
        case $takes_value in
            N|SECONDS|WxH|URL) ;;
            DIR) COMPREPLY=($(compgen -d -- "$cur")) ;;
            *.png) COMPREPLY=($(compgen -f -X '!*.png' -- "$cur") $(compgen -d -- "$cur")) ;;
            *.csv) COMPREPLY=($(compgen -f -X '!*.csv' -- "$cur") $(compgen -d -- "$cur")) ;;
            *.wav|REFERENCE*) COMPREPLY=($(compgen -f -X '!*.[wW][aA][vV]' -- "$cur") $(compgen -d -- "$cur")) ;;
            *) if [[ $prev == --module ]]; then
                   COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur"))
               else
                   COMPREPLY=($(compgen -f -- "$cur"))
               fi ;;
        esac
        [[ ${#COMPREPLY[@]} -gt 0 ]] && compopt -o filenames 2>/dev/null || :
        return 0
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(sed 's/ .*//' <<<"$opts")" -- "$cur"))
        return 0
    fi
    case $cmd in
        register|unregister|serve) ;;
        *) COMPREPLY=($(compgen -f -X '!*.[wW][aA][vV]' -- "$cur") $(compgen -d -- "$cur"))
           [[ ${#COMPREPLY[@]} -gt 0 ]] && compopt -o filenames 2>/dev/null || : ;;
    esac
    return 0
}
complete -F _kelpix kelpix
