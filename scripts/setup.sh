#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test corvane-master: the native
# toolchain and libraries, mosquitto for the tests, clang for the fuzzers, and the aarch64 cross
# toolchain with the arm64 libraries (through multiarch) and qemu to run them. Only missing packages
# are installed, so running it again is quick and changes nothing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev
    nlohmann-json3-dev
    libspdlog-dev libfmt-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    mosquitto mosquitto-clients
    iproute2 procps clang-format file systemd
    clang-14 libclang-rt-14-dev
    g++-aarch64-linux-gnu qemu-user-static
    libpaho-mqttpp-dev:arm64 libpaho-mqtt-dev:arm64 libssl-dev:arm64
    libspdlog-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)

need_arm64=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    need_arm64=1
fi

native=$(dpkg --print-architecture)
# A package counts as present when it is installed for the architecture asked for (the native one,
# or "all", when the name has no ":arch").
installed() {
    local name=${1%%:*} arch=${1#*:}
    [[ $arch == "$1" ]] && arch=""
    dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
        grep -qE "^install ok installed (${arch:-$native|all})\$"
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

if ((${#missing[@]} == 0 && need_arm64 == 0)); then
    exit 0
fi

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root:" >&2
    if ((need_arm64)); then
        echo "    dpkg --add-architecture arm64 && apt-get update && $install_line" >&2
    else
        echo "    apt-get update && $install_line" >&2
    fi
    echo "setup: run that line as root (for example with sudo), then run this command again." >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ((need_arm64)); then
    dpkg --add-architecture arm64
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
