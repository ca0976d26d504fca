# bash completion for uf2kit: option names, family names after -f/--family,
# directories (and block devices) after -d/--device, the USB serial ports
# there are after -t/--touch, and file names for INPUT and -o/--output
# ("-" stands for standard input or output and needs no completing).

_uf2kit() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local families="SAMD21 SAMD51 NRF52 STM32F1 STM32F4 ATMEGA32"
    local options="-h --help -b --base -o --output -d --device -l --list -c --convert
                   -f --family -C --carray -w --wait -s --select -t --touch -V --version
                   -i --info --json -n --name -e --expect-restart -O --as --gap-fill"

    # bash splits --family=NAME at the '=' when '=' is in COMP_WORDBREAKS.
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    case $prev in
        -f | --family)
            COMPREPLY=($(compgen -W "$families" -- "${cur^^}"))
            return
            ;;
        -O | --as)
            COMPREPLY=($(compgen -W "uf2 bin hex srec c binary ihex" -- "$cur"))
            return
            ;;
        -o | --output)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -d | --device)
            compopt -o filenames 2>/dev/null || true
            COMPREPLY=($(compgen -d -- "$cur"))
            # On Linux also block devices: bootloader volumes that nothing mounted.
            local node
            for node in $(compgen -f -- "$cur"); do
                [[ -b $node ]] && COMPREPLY+=("$node")
            done
            return
            ;;
        -t | --touch)
            # The serial ports of USB boards (Linux, macOS), else any path.
            local ports
            ports=$(compgen -G "/dev/ttyACM*"; compgen -G "/dev/ttyUSB*"; compgen -G "/dev/cu.usb*")
            COMPREPLY=($(compgen -W "$ports" -- "$cur"))
            if ((${#COMPREPLY[@]} == 0)); then
                compopt -o filenames 2>/dev/null || true
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return
            ;;
        -b | --base | -w | --wait | -s | --select | -n | --name | -e | --expect-restart | \
            --gap-fill)
            # A number, a board identifier pattern or a C identifier: nothing to offer.
            COMPREPLY=()
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null || true
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _uf2kit uf2kit
