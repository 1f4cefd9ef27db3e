#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Actualizar's command line before any window: --help and --version answer on
# the terminal, and a missing display is reported in Spanish, not by Qt's abort.
#   ActualizarCommandLineTest.sh ACTUALIZAR VERSION
set -uo pipefail
actualizar=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
# name | environment | arguments | exit status | start of standard output | text in standard error
while IFS='|' read -r name environment arguments expected out err; do
    # shellcheck disable=SC2086
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $environment "$actualizar" $arguments \
        >"$work/out" 2>"$work/err" </dev/null
    got=$?
    problem=""
    [ "$got" = "$expected" ] || problem="exit status $got, expected $expected"
    [ -z "$out" ] || head -n1 "$work/out" | grep -qxF -- "$out" || problem="$problem; stdout: $(head -c 200 "$work/out")"
    [ -z "$err" ] || grep -qF -- "$err" "$work/err" || problem="$problem; stderr: $(head -c 300 "$work/err")"
    [ -n "$err" ] || [ ! -s "$work/err" ] || problem="$problem; unexpected stderr: $(head -c 300 "$work/err")"
    if [ -n "$problem" ]; then
        echo "FAIL $name: $problem" >&2
        status=1
    else
        echo "ok $name"
    fi
done <<CASES
help without a display||--help|0|Uso: Actualizar [OPCIÓN]... GRUPO|
short help|QT_QPA_PLATFORM=xcb|-h ABC|0|Uso: Actualizar [OPCIÓN]... GRUPO|
version without a display||--version|0|Actualizar $version|
no display||ABC|1||Actualizar: no hay pantalla gráfica
x11 asked for without a display|QT_QPA_PLATFORM=xcb|ABC|1||no hay pantalla gráfica
help after -- is a group, not an option||-- --help|1||no hay pantalla gráfica
CASES
exit $status
