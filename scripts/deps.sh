#!/usr/bin/env bash
# Installs every Debian and npm package the build, tests, demo and benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

debian_packages=(
  # build and unit tests
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # the checks in make test: clang-tidy (with run-clang-tidy) and clang-format
  clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  # tunnel
  libasio-dev libsodium-dev libssl-dev nlohmann-json3-dev
  # tunnel tests and benchmarks: a real WireGuard peer, DNS, HTTP, delay on links
  wireguard-go wireguard-tools dnsmasq iproute2 curl python3 procps psmisc vde2
  # the handshake flood of the tunnel bench seals its packets with ChaCha20-Poly1305
  python3-cryptography
  # profiling tunnel and its test peer under the benchmark (perf record -g -p PID)
  linux-perf
  # feedback helper
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 libgl-dev libx11-dev libxcb1-dev
  fonts-dejavu-core fonts-noto-core libpng-dev libjpeg62-turbo-dev zlib1g-dev
  # feedback pictures: WebP through Qt's plugin, HEIC and AVIF through libheif, plain PNGs
  # inflated by libdeflate
  qt6-image-formats-plugins libheif-dev libdeflate-dev
  # feedback HTTPS client
  libcurl4-openssl-dev
  # feedback tests, screenshots and benchmarks
  xvfb xauth x11-utils openssl imagemagick libvips-tools
  # feedback delivery against a real reverse proxy that refuses large bodies early
  nginx-light
  # offer banner end to end: the pointer on a private X server
  xdotool
  # feedback helper reopen test: a private session bus and a D-Bus caller
  dbus libglib2.0-bin
  # feedback user-interface tests through a real accessibility client, with keys from X
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool
  # feedback helper appearance test: the real desktop portal reading GNOME's setting via dconf
  xdg-desktop-portal xdg-desktop-portal-gtk dconf-gsettings-backend gsettings-desktop-schemas
  # touch add-on: Secret Service over D-Bus, and a real one for tests
  nodejs libdbus-1-dev libuv1-dev dbus dbus-x11 gnome-keyring libsecret-tools
  # touch add-on: the Unicode character database for its alphanumeric table
  unicode-data
  # the Debian package (CPack reads the binaries with file and dpkg-shlibdeps), lintian on
  # it, and a fresh Debian 12 root to install and run it on
  dpkg-dev file lintian mmdebstrap
  # feedback helper on Wayland: a headless compositor, Qt's Wayland platform, and a real
  # notification service for the offers
  weston qt6-wayland dunst
)

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

apt_install() {
  echo "deps: installing $*" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >&2
}

if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

# Debian's nodejs comes without npm; a nodejs that carries its own (and conflicts with
# Debian's npm package) is left as it is.
if ! command -v npm >/dev/null 2>&1; then
  apt_install npm
fi

# npm packages come from the committed lock file.
if [ -f "$here/package-lock.json" ]; then
  stamp="$here/node_modules/.deps-stamp"
  if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
    touch "$stamp"
  fi
fi
