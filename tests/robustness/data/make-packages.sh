#!/usr/bin/env bash
# Makes the module packages of the fault tests with the real zip; the results
# are kept beside this script. Run it again only to change them.
#   BLOQ.zip    Bloqueada/Modulo.dll, a file that the tests lock or protect
#   GRANDE.zip  Antes.dat (small) and Grande.dat (1 MiB of zeros, deflated to
#               about 1 KB): a download that fits and an extraction that fills the disk
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p bloq/Bloqueada grande
printf 'modulo 2\n' >bloq/Bloqueada/Modulo.dll
printf 'antes 2\n' >grande/Antes.dat
head -c 1048576 /dev/zero >grande/Grande.dat
rm -f "$here/BLOQ.zip" "$here/GRANDE.zip"
(cd bloq && zip -q -X -r "$here/BLOQ.zip" Bloqueada)
(cd grande && zip -q -X "$here/GRANDE.zip" Antes.dat Grande.dat)
