# SPDX-License-Identifier: MIT
# The Debian packages the build, the tests, the benchmarks, the demo and the package need.
# Sourced by the scripts; nvt_install_deps installs what is missing.

NVT_PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    # the configured checkers (scripts/check-style, which lists the files with git)
    clang-format-14 clang-tidy-14 git
    # libraries
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-translations-l10n libgl-dev
    libcurl4-openssl-dev ca-certificates libssl-dev libzip-dev libisal-dev libpugixml-dev zlib1g-dev libbz2-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev googletest libcpp-httplib-dev
    nginx-light curl zip unzip 7zip hyperfine time python3 zsync
    # the Debian package: shlibdeps (dpkg-dev, file), its checks, man, the units
    dpkg-dev file lintian man-db systemd
    # fonts, icons, screens
    fontconfig fonts-liberation2 fonts-wine tango-icon-theme breeze-icon-theme librsvg2-bin
    xvfb xauth xdotool imagemagick
)

nvt_install_deps() {
    local missing=()
    local p
    for p in "${NVT_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local line="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Faltan paquetes de Debian. Instálelos como root con:" >&2
        echo "  apt-get update && $line" >&2
        return 1
    fi
    echo "Instalando paquetes de Debian: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# nvt_configure_build DIR [cmake options...]: configures and builds the project in DIR.
nvt_configure_build() {
    local dir=$1
    shift
    cmake -S "$NVT_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}
