#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every option a program's --help lists appears in its man page.
#   ManPagesTest.sh PROGRAM MAN_PAGE [PROGRAM MAN_PAGE]...
set -uo pipefail
status=0
while [ $# -ge 2 ]; do
    program=$1 page=$2
    shift 2
    if ! help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help); then
        echo "FAIL: $program --help failed" >&2
        status=1
        continue
    fi
    options=$(printf '%s\n' "$help" | grep -oE '(^|[[:space:](,])--?[[:alnum:]][[:alnum:]-]*' |
        sed 's/^[[:space:](,]//' | sort -u)
    if printf '%s\n' "$help" | grep -qE '(^|[[:space:]])--([[:space:]]|$)'; then
        options="$options --"
    fi
    [ -n "$options" ] || { echo "FAIL: no option found in $program --help" >&2; status=1; }
    # The page as text: roff's \- is a dash, font changes go.
    text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
    for option in $options; do
        if ! printf '%s\n' "$text" | grep -qE -- "(^|[^[:alnum:]-])${option}([^[:alnum:]-]|\$)"; then
            echo "FAIL: $(basename "$page") does not describe $option of $(basename "$program") --help" >&2
            status=1
        fi
    done
    echo "$(basename "$program"): $(echo $options | wc -w) options checked against $(basename "$page")"
done
exit $status
