#!/usr/bin/env bash
# Sets up, builds and runs every test: the native suite, the same suite built for aarch64 and run
# under qemu (on an arm64 host the native suite is that one), the Debian packages for amd64 and arm64 (checked, and the amd64 one installed, run
# and purged), the suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, a bounded run of every fuzzer, and the soak. Exits non-zero when any step or
# test fails. Each part says how long it took.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

jobs=$(nproc)
((jobs < 4)) && jobs=4
fuzz_seconds=${CORVANE_FUZZ_SECONDS:-60}

# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

# Configures and builds one tree, then runs its tests without the soak.
suite() {
    local name=$1 dir=$2
    shift 2
    step "$name suite"
    cmake -S "$root" -B "$dir" -DCORVANE_BUILD_TESTS=ON -DCORVANE_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE soak)
    step_done "$name suite"
}

step "setup and format check"
scripts/setup.sh tests
scripts/check-format.sh
step_done "setup and format check"

# The two trees that the Debian packages are made from install under /usr.
suite native build -DCORVANE_BUILD_BENCHMARKS=ON -DCMAKE_INSTALL_PREFIX=/usr
if [[ $(dpkg --print-architecture) == arm64 ]]; then
    echo "==> aarch64 suite: this host is aarch64, so the native suite above is the aarch64 suite;" \
        "no second tree is built"
    file build/corvane-master
else
    suite aarch64 build-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_INSTALL_PREFIX=/usr
    file build-aarch64/corvane-master
fi

step "packages"
scripts/check-packages.sh
step_done "packages"

suite "ASan+UBSan" build-asan -DCORVANE_SANITIZE=address
suite TSan build-tsan -DCORVANE_SANITIZE=thread

step "fuzzers, ${fuzz_seconds} s each"
cmake -S "$root" -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCORVANE_SANITIZE=address -DCORVANE_BUILD_FUZZERS=ON -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
for fuzzer in command topic_matcher control_message; do
    # New inputs go to a scratch folder; the committed seeds are only read.
    scratch=$(mktemp -d)
    echo "--> ${fuzzer}_fuzzer"
    # Commands may be as long as the service's 1 MiB payload limit and a little more, so that deep
    # nesting, the longest device ids and the limit itself are within the fuzzer's reach.
    max_len=4096
    [[ $fuzzer == command ]] && max_len=1100000
    status=0
    build-fuzz/fuzz/${fuzzer}_fuzzer "$scratch" "fuzz/corpus/$fuzzer" -max_len=$max_len \
        -max_total_time="$fuzz_seconds" -close_fd_mask=3 -artifact_prefix="build-fuzz/${fuzzer}-" \
        2>&1 | tail -n 3 || status=$?
    rm -rf "$scratch"
    if ((status != 0)); then
        echo "${fuzzer}_fuzzer failed; the input is in build-fuzz/${fuzzer}-*" >&2
        exit 1
    fi
done
step_done "fuzzers"

step "soak"
(cd build && ctest --output-on-failure -V -L soak | grep -E "resident|commands|tests passed|Failed|Failure")
step_done "soak"
