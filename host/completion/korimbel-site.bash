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
            publish | preview | check | deploys | rollback | domain)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        _korimbel_site_words 'publish preview check deploys rollback domain --help --version'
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
                --browser)
                    mapfile -t COMPREPLY < <(compgen -c -- "$cur")
                    return
                    ;;
                --site-name | --site-id | --alias | --netlify-api | --storage-api | --account-api | \
                    --cdn-suffix | --message)
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --site-name --site-id --force-new
                    --token-file --json --incremental --full --dry-run --yes --draft --unlock --alias
                    --open --browser --strict --strip-location --rehash --message --proxy --ca-file --netlify-api --storage-api
                    --account-api --cdn-suffix'
                return
            fi
            ;;
        preview)
            # A port number is typed, not completed.
            [[ $prev == --port ]] && return
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --live --port --no-browser --lan'
                return
            fi
            ;;
        check)
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --json'
                return
            fi
            ;;
        deploys | rollback)
            case $prev in
                --token-file)
                    _filedir
                    return
                    ;;
                --site-id | --netlify-api | --count)
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                if [[ $command == deploys ]]; then
                    _korimbel_site_words '--help --site-id --token-file --json --netlify-api --count'
                else
                    _korimbel_site_words '--help --site-id --token-file --json --netlify-api'
                fi
                return
            fi
            ;;
        domain)
            case $prev in
                --token-file)
                    _filedir
                    return
                    ;;
                --wait | --interval | --site-id | --resolver | --netlify-api | --account-api | \
                    --cdn-suffix)
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                _korimbel_site_words '--help --wait --interval --remove --json --site-id
                    --token-file --resolver --netlify-api --account-api --cdn-suffix'
                return
            fi
            ;;
    esac

    # Which positional argument is being typed, options and their values left out.
    for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
            --token-file | --ca-file | --proxy | --site-name | --site-id | --alias | --browser | \
                --netlify-api | --storage-api | --account-api | --cdn-suffix | --port | --message | \
                --count | --wait | --interval | --resolver)
                ((i++))
                ;;
            -*) ;;
            *) ((positional++)) ;;
        esac
    done

    case $command:$positional in
        publish:0 | deploys:0 | rollback:0 | domain:0)
            _korimbel_site_words 'netlify bunnynet'
            ;;
        publish:1 | preview:0 | check:0 | deploys:1 | rollback:1 | domain:1)
            _filedir -d
            ;;
        preview:1)
            _filedir 'html|htm'
            ;;
    esac
} &&
    complete -F _korimbel_site korimbel-site
