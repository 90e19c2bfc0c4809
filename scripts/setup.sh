#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test corvane-master.
# Only missing packages are installed, so running it again is quick and changes nothing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libpaho-mqttpp-dev libpaho-mqtt-dev
    nlohmann-json3-dev
    libspdlog-dev libfmt-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    mosquitto mosquitto-clients
    iproute2 procps clang-format
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root:" >&2
    echo "    apt-get update && $install_line" >&2
    echo "setup: run that line as root (for example with sudo), then run this command again." >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends "${missing[@]}"
