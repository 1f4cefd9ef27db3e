# SPDX-License-Identifier: MIT
# The demo's update site and workstation record for the program group DEMO,
# shared by scripts/demo and scripts/test-package.
#
#   nvt_demo_site DEMO_DIR PUBLICAR  publishes DEMO_DIR/site/DEMO (packages, manifest,
#                                    notes, signature) with that nvt-publicar and a fresh key
#   nvt_demo_record REGISTRO URL DEMO_DIR
#                                    writes DEMO's installation record with that
#                                    nvt-registro, in the settings file its
#                                    environment names

# The new files of the programs as they lie in a programs folder, and the
# data files as they lie in the data folder's System.
_nvt_demo_files() {
    local folder=$1 code=$2
    shift 2
    local file
    for file in "$@"; do
        mkdir -p "$folder/$(dirname "$file")"
        printf 'Módulo %s, archivo %s, versión nueva.\n' "$code" "$file" >"$folder/$file"
    done
}

# The publisher's side: a publication description (the manifest, CP1252 as the
# suite writes it, plus where its files are), published and signed with a
# fresh key by nvt-publicar. The public key goes to DEMO_DIR/clave-publica.txt.
nvt_demo_site() {
    local demo=$1 publicar=$2
    local source=$demo/publicacion
    mkdir -p "$source/origen" "$source/origenMD" "$demo/site"
    _nvt_demo_files "$source/origen" CONT Contabilidad Reportes/Balance.rpt Reportes/Resultados.rpt
    _nvt_demo_files "$source/origen" NOM Nomina Reportes/Recibo.rpt
    _nvt_demo_files "$source/origen" BAN Bancos
    # The common module carries the updater itself (here a stand-in file).
    _nvt_demo_files "$source/origen" LIB Actualizar comun.so
    _nvt_demo_files "$source/origenMD" MD Diccionario.dat

    iconv -f UTF-8 -t CP1252 >"$source/DEMO.txt" <<'INI'
[Publicacion]
Grupo=DEMO
Origen=origen
OrigenMD=origenMD
Notas=DEMO.rtf

[Modulos]
LIB=Librerías comunes,2014.02
CONT=Contabilidad,2014.01
NOM=Nómina,2014.01
BAN=Bancos,2013.12
MD=Metadatos,2014.01

[LIB]
1=Actualizar
2=comun.so

[CONT]
1=Contabilidad
2=Reportes\Balance.rpt
3=Reportes\Resultados.rpt

[NOM]
1=Nomina
2=Reportes\Recibo.rpt

[BAN]
1=Bancos

[MD]
1=Diccionario.dat
INI
    cat >"$source/DEMO.rtf" <<'RTF'
{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Tahoma;}}{\colortbl;\red0\green0\blue255;}
\f0\fs20{\b\cf1 Mejoras de los programas Norvanta DEMO}\par
\par
{\b Contabilidad 2014.01}\par
- El balance general agrupa las cuentas por nivel.\par
{\b N\'f3mina 2014.01}\par
- Recibos con el nuevo c\'e1lculo de retenciones.\par
}
RTF
    rm -f "$demo/clave-privada.pem"
    "$publicar" clave "$demo/clave-privada.pem" >"$demo/clave-publica.txt"
    "$publicar" sitio "$source/DEMO.txt" "$demo/site" --clave "$demo/clave-privada.pem" >/dev/null
}

nvt_demo_record() {
    local registro=$1 url=$2 demo=$3
    local clave valor texto
    clave='\Software\Norvanta\Instalación\DEMO'
    while IFS='|' read -r valor texto; do
        "$registro" escribir "$clave" "$valor" "$texto"
    done <<VALORES
Grupo|DEMO
Url|$url
Red|N
DirRed|
Programas|$demo/prog
Datos|$demo/datos
VersionLIB|2014.01
VersionCONT|2013.12
VersionNOM|2013.11
VersionBAN|2013.12
Metadatos|2013.12
ClavePublica|$(cat "$demo/clave-publica.txt")
VALORES
}
