#!/usr/bin/env bash
# Makes the module packages of the end-to-end tests with the real zip; the
# results are kept beside this script. Run it again only to change them.
#   LIB.zip   the updater ("Actualizar") and bin/comun.dll, deflated
#   CONT.zip  Conta.exe and Reportes/Balance.rpt, deflated
#   NOM.zip   Nomina.exe, stored
#   MD.zip    Diccionario.dat, deflated
#   KLV.zip   Kelvo.exe, stored
#   LIB-danado.zip  LIB.zip stored, with one byte of the updater's data changed (CRC mismatch)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p lib/bin cont/Reportes nom md klv
printf 'actualizador 2014.2\n' >lib/Actualizar
printf 'comun 2014.2\n' >lib/bin/comun.dll
printf 'conta 2013.10\n' >cont/Conta.exe
printf 'balance 2013.10\n' >cont/Reportes/Balance.rpt
printf 'nomina 2013.9\n' >nom/Nomina.exe
printf 'diccionario 2014.1\n' >md/Diccionario.dat
printf 'kelvo 1.1\n' >klv/Kelvo.exe
(cd lib && zip -q -X -r "$here/LIB.zip" Actualizar bin)
(cd cont && zip -q -X -r "$here/CONT.zip" Conta.exe Reportes)
(cd nom && zip -q -X -0 "$here/NOM.zip" Nomina.exe)
(cd md && zip -q -X "$here/MD.zip" Diccionario.dat)
(cd klv && zip -q -X -0 "$here/KLV.zip" Kelvo.exe)
(cd lib && zip -q -X -0 -r "$work/LIB-danado.zip" Actualizar bin)
# The first entry's data starts after its 30-byte local header and its 10-byte name.
printf 'X' | dd of="$work/LIB-danado.zip" bs=1 seek=40 conv=notrunc status=none
cp "$work/LIB-danado.zip" "$here/LIB-danado.zip"
unzip -tq "$here/LIB-danado.zip" >/dev/null 2>&1 && { echo "LIB-danado.zip is not damaged" >&2; exit 1; }
echo "packages written to $here"
