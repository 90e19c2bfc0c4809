#!/usr/bin/env bash
# Installs the Debian 12 packages that a command of this checkout needs and the machine lacks.
#
#   scripts/setup.sh [SET...]
#
# Sets (default: runtime):
#   runtime  building and running the service: the compiler, CMake and the libraries it links.
#            This is all a field host needs.
#   broker   mosquitto, for the local broker that the run command starts when none is configured.
#   load     what scripts/load.sh needs besides the runtime: mosquitto, its clients and
#            libmosquitto (the load tool's reference publisher).
#   tests    everything the test command needs on top: mosquitto, its clients and libmosquitto
#            (the load tool's reference publisher, built with every tree), GoogleTest,
#            Google Benchmark, clang and its sanitizer runtimes for the fuzzers, clang-format,
#            file, systemd (for systemd-analyze), openssl (the tests' certificates), and on a
#            host that is not arm64 the aarch64 cross toolchain, the arm64 libraries (through
#            multiarch) and qemu to run them.
#   arm64-root  what scripts/check-arm64-host.sh needs: debootstrap, qemu, git.
#   systemd-unit  what scripts/check-systemd-unit.sh needs: debootstrap, systemd-nspawn.
#
# It looks at what dpkg has installed, for the architecture each package is wanted for, and goes
# to the network only when something is missing: on a machine that has everything it returns at
# once, online or offline.
set -euo pipefail

native=$(dpkg --print-architecture)

runtime=(
    build-essential cmake pkg-config
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev
    nlohmann-json3-dev
    libspdlog-dev libfmt-dev
    libsqlite3-dev libsystemd-dev
)
broker=(mosquitto)
load=(mosquitto mosquitto-clients libmosquitto-dev)
tests=(
    mosquitto mosquitto-clients libmosquitto-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 procps clang-format file systemd openssl
    clang-14 libclang-rt-14-dev
)
# On an arm64 host the native suite is the aarch64 suite, so there is nothing to cross-build.
cross=()
if [[ $native != arm64 ]]; then
    cross=(
        g++-aarch64-linux-gnu qemu-user-static
        libpaho-mqttpp-dev:arm64 libpaho-mqtt-dev:arm64 libssl-dev:arm64
        libspdlog-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
        libsqlite3-dev:arm64 libsystemd-dev:arm64 libmosquitto-dev:arm64
    )
fi
arm64_root=(debootstrap qemu-user-static git ca-certificates)
systemd_unit=(debootstrap systemd-container util-linux)

(($# == 0)) && set -- runtime
wanted=()
for set in "$@"; do
    case $set in
    runtime) wanted+=("${runtime[@]}") ;;
    broker) wanted+=("${broker[@]}") ;;
    load) wanted+=("${load[@]}") ;;
    tests) wanted+=("${runtime[@]}" "${tests[@]}" "${cross[@]}") ;;
    arm64-root) wanted+=("${arm64_root[@]}") ;;
    systemd-unit) wanted+=("${systemd_unit[@]}") ;;
    *)
        echo "setup: unknown set '$set' (runtime, broker, load, tests, arm64-root, systemd-unit)" >&2
        exit 2
        ;;
    esac
done

# One dpkg-query for all of them: "name arch status" of every installed package asked for. A name
# without ":arch" is wanted for the native architecture, or "all".
declare -A have=()
while read -r name arch status; do
    [[ $status == installed ]] && have["$name:$arch"]=1
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n' "${wanted[@]}" \
    2>/dev/null || true)

missing=()
need_arm64=0
declare -A seen=()
for p in "${wanted[@]}"; do
    [[ -n ${seen[$p]:-} ]] && continue
    seen[$p]=1
    name=${p%%:*}
    arch=${p#*:}
    if [[ $arch == "$p" ]]; then
        [[ -n ${have[$name:$native]:-} || -n ${have[$name:all]:-} ]] && continue
    else
        [[ -n ${have[$name:$arch]:-} ]] && continue
        [[ $arch != "$native" ]] && need_arm64=1
    fi
    missing+=("$p")
done
# The foreign architecture is only needed for packages still to be installed for it.
if ((need_arm64)) && dpkg --print-foreign-architectures | grep -qx arm64; then
    need_arm64=0
fi

if ((${#missing[@]} == 0)); then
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

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ((need_arm64)); then
    dpkg --add-architecture arm64
fi
# apt-get update reports an unreachable registry only as a warning unless told otherwise.
if ! apt-get update -q --error-on=any; then
    echo "setup: the package registry cannot be reached (is this machine offline?), and these" \
        "packages are missing: ${missing[*]}" >&2
    echo "setup: connect the machine, or install them from local media, then run this command" \
        "again." >&2
    exit 1
fi
apt-get install -y -q --no-install-recommends "${missing[@]}"
