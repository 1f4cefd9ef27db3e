# The demo's update site and workstation record for the program group DEMO,
# shared by scripts/demo and scripts/test-package.
#
#   nvt_demo_site DEMO_DIR           builds DEMO_DIR/site/DEMO (packages, manifest, notes)
#   nvt_demo_record REGISTRO URL DEMO_DIR
#                                    writes DEMO's installation record with that
#                                    nvt-registro, in the settings file its
#                                    environment names

# One folder per module holds its new files; each becomes CODE_DEMO.zip.
_nvt_demo_package() {
    local demo=$1 code=$2
    shift 2
    local folder=$demo/paquetes/$code
    mkdir -p "$folder"
    local file
    for file in "$@"; do
        mkdir -p "$folder/$(dirname "$file")"
        printf 'Módulo %s, archivo %s, versión nueva.\n' "$code" "$file" >"$folder/$file"
    done
    (cd "$folder" && zip -q -r "$demo/site/DEMO/${code}_DEMO.zip" .)
}

nvt_demo_site() {
    local demo=$1
    mkdir -p "$demo/site/DEMO" "$demo/paquetes"
    _nvt_demo_package "$demo" CONT Contabilidad Reportes/Balance.rpt Reportes/Resultados.rpt
    _nvt_demo_package "$demo" NOM Nomina Reportes/Recibo.rpt
    _nvt_demo_package "$demo" BAN Bancos
    _nvt_demo_package "$demo" MD Diccionario.dat Formatos.dat
    # The common module carries the updater itself (here a stand-in file).
    _nvt_demo_package "$demo" LIB Actualizar comun.so

    # The manifest and the notes are CP1252, as the suite publishes them.
    iconv -f UTF-8 -t CP1252 >"$demo/site/DEMO/DEMO.ini" <<'INI'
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
    cat >"$demo/site/DEMO/DEMO.rtf" <<'RTF'
{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0 Tahoma;}}{\colortbl;\red0\green0\blue255;}
\f0\fs20{\b\cf1 Mejoras de los programas Norvanta DEMO}\par
\par
{\b Contabilidad 2014.01}\par
- El balance general agrupa las cuentas por nivel.\par
{\b N\'f3mina 2014.01}\par
- Recibos con el nuevo c\'e1lculo de retenciones.\par
}
RTF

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
VALORES
}
