# bash completion for korimbel-site

# Completes the current word from a list of words.
_korimbel_site_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

_korimbel_site() {
    local cur prev words cword
    _init_completion || return

    local command="" i positional=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            publish | preview)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        _korimbel_site_words 'publish preview --help --version'
        return
    fi

    case $command in
        publish)
            case $prev in
                --token-file | --ca-file)
                    _filedir
                    return
                    ;;
                --proxy)
                    _korimbel_site_words 'none http:// https://'
                    compopt -o nospace
                    return
                    ;;
                --site-name | --site-id | --netlify-api | --storage-api | --account-api | --cdn-suffix)
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --site-name --site-id --force-new
                    --token-file --json --incremental --full --dry-run --yes --draft --proxy --ca-file
                    --netlify-api --storage-api
                    --account-api --cdn-suffix'
                return
            fi
            ;;
        preview)
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --live'
                return
            fi
            ;;
    esac

    # Which positional argument is being typed, options and their values left out.
    for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
            --token-file | --ca-file | --proxy | --site-name | --site-id | --netlify-api | \
                --storage-api | --account-api | --cdn-suffix)
                ((i++))
                ;;
            -*) ;;
            *) ((positional++)) ;;
        esac
    done

    case $command:$positional in
        publish:0)
            _korimbel_site_words 'netlify bunnynet'
            ;;
        publish:1 | preview:0)
            _filedir -d
            ;;
        preview:1)
            _filedir 'html|htm'
            ;;
    esac
} &&
    complete -F _korimbel_site korimbel-site
