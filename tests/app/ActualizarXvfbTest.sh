#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real updater on a virtual X display: a site update of the group E2E
# served by nginx on 127.0.0.1, started from the keyboard (Alt+A), closed with
# Esc once the cancel button reads "&Cerrar", then checked on disk.
#
#   ActualizarXvfbTest.sh SOURCE_DIR ACTUALIZAR NVT_REGISTRO [--screenshot FILE]
#
# With --screenshot the window is also saved as a PNG after the update;
# NVT_GROUP names the program group (E2E unless set).
set -euo pipefail
src=$1
actualizar=$2
registro=$3
shift 3
shot=""
if [ "${1:-}" = --screenshot ]; then
    shot=$(realpath -m "$2")
fi
. "$src/scripts/lib/nginx.sh"

group=${NVT_GROUP:-E2E}
work=$(mktemp -d "${TMPDIR:-/tmp}/nvt-xvfb-XXXXXX")
xvfb_pid=""
app_pid=""
cleanup() {
    if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    nvt_nginx_stop "$work/nginx" || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FALLO: $*" >&2
    [ -s "$work/app.log" ] && sed 's/^/  Actualizar: /' "$work/app.log" >&2
    exit 1
}
# wait_for SECONDS COMMAND...: retries the command every 0.1 s.
wait_for() {
    local limit=$(($1 * 10))
    shift
    local i
    for ((i = 0; i < limit; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

mkdir -p "$work"/{site/"$group",appdata,tmp,prog,datos/System,nginx,paquetes}

# The packages: each module's new files, zipped as CODE_$group.zip.
package() {
    local code=$1
    shift
    local folder=$work/paquetes/$code file
    for file in "$@"; do
        mkdir -p "$folder/$(dirname "$file")"
        printf '%s nuevo de %s\n' "$file" "$code" >"$folder/$file"
    done
    (cd "$folder" && zip -q -r "$work/site/$group/${code}_$group.zip" .)
}
package CONT Contabilidad Reportes/Balance.rpt
package NOM Nomina
package MD Diccionario.dat
package BAN Bancos

iconv -f UTF-8 -t CP1252 >"$work/site/$group/$group.ini" <<'INI'
[Modulos]
CONT=Contabilidad,2014.01
NOM=Nómina,2014.01
BAN=Bancos,2013.12
MD=Metadatos,2014.01

[CONT]
1=Contabilidad
2=Reportes\Balance.rpt

[NOM]
1=Nomina

[BAN]
1=Bancos
INI
cat >"$work/site/$group/$group.rtf" <<'RTF'
{\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Tahoma;}}\f0\fs16{\b Contabilidad 2014.01}\par
- Balance general por nivel.\par
}
RTF

port=$(nvt_nginx_start "$work/nginx" "$work/site") || fail "nginx no arrancó"

export NORVANTA_COMMON_APPDATA=$work/appdata
export TMPDIR=$work/tmp
clave="\\Software\\Norvanta\\Instalación\\$group"
while IFS='|' read -r valor texto; do
    "$registro" escribir "$clave" "$valor" "$texto" || fail "no se pudo escribir $valor"
done <<VALORES
Grupo|$group
Url|http://127.0.0.1:$port
Red|N
DirRed|
Programas|$work/prog
Datos|$work/datos
VersionCONT|2013.12
VersionNOM|2013.11
VersionBAN|2013.12
Metadatos|2013.12
VALORES
printf 'viejo\n' >"$work/prog/Bancos"

# A display of our own: Xvfb picks a free number and tells it through a descriptor.
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb no arrancó: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
export QT_QPA_PLATFORM=xcb
unset XAUTHORITY

"$actualizar" "$group" "ignorado" </dev/null >"$work/app.log" 2>&1 &
app_pid=$!

title="Actualizar programas Norvanta $group"
window=""
# Only a mapped window can take the focus: one found before it is shown refuses it.
find_window() { window=$(xdotool search --onlyvisible --name "^$title\$" | head -n 1) && [ -n "$window" ]; }
wait_for 30 find_window || fail "no apareció la ventana \"$title\""
find_window
wait_for 10 timeout 2 xdotool windowfocus --sync "$window" || fail "la ventana no tomó el foco"
sleep 0.5 # the window paints its start-up log

# Alt+A presses "&Actualizar".
xdotool key --clearmodifiers alt+a
installed() { [ -f "$work/prog/$group.ini" ] && [ -f "$work/prog/$group.rtf" ]; }
wait_for 60 installed || fail "la actualización no terminó (no se copiaron $group.ini y $group.rtf)"
sleep 0.5 # the completion notes are written after the copies

if [ -n "$shot" ]; then
    mkdir -p "$(dirname "$shot")"
    import -window "$window" "$shot" || fail "no se pudo capturar la ventana"
fi

# Esc presses the cancel button, which now reads "&Cerrar" and closes the window.
xdotool windowfocus --sync "$window"
xdotool key Escape
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_for 20 ended || fail "la ventana no se cerró con Esc"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "Actualizar terminó con el estado $status"

# What the update left on disk.
expect_file() {
    [ "$(cat "$1")" = "$2" ] || fail "$1 contiene \"$(cat "$1" 2>/dev/null)\", se esperaba \"$2\""
}
expect_file "$work/prog/Contabilidad" "Contabilidad nuevo de CONT"
expect_file "$work/prog/Reportes/Balance.rpt" "Reportes/Balance.rpt nuevo de CONT"
expect_file "$work/prog/Nomina" "Nomina nuevo de NOM"
expect_file "$work/datos/System/Diccionario.dat" "Diccionario.dat nuevo de MD"
expect_file "$work/prog/Bancos" "viejo" # BAN was not pending
cmp -s "$work/site/$group/$group.ini" "$work/prog/$group.ini" || fail "$group.ini no es la copia del sitio"
[ ! -e "$work/tmp/$group.ini" ] || fail "$group.ini sigue en la carpeta temporal"
for pair in VersionCONT=2014.01 VersionNOM=2014.01 Metadatos=2014.01 VersionBAN=2013.12; do
    valor=${pair%%=*}
    esperado=${pair#*=}
    leido=$("$registro" leer "$clave" "$valor") || fail "no se pudo leer $valor"
    [ "$leido" = "$esperado" ] || fail "$valor es \"$leido\", se esperaba \"$esperado\""
done
echo "Actualizar $group: los módulos se instalaron y se registraron sus versiones."
