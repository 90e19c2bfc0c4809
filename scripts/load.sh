#!/usr/bin/env bash
# Sets up, builds and runs corvane-load, the end-to-end load measurement of corvane-master (about
# ten minutes with the defaults), and prints its table. Arguments go to corvane-load; see
# `build/corvane-load --help`. It starts its own mosquitto on a free loopback port.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh" runtime load
# A tree made here builds without the tests, whose packages a field host does not have; a tree
# that the test command made keeps them.
configure=()
[[ -f $root/build/CMakeCache.txt ]] || configure=(-DCORVANE_BUILD_TESTS=OFF)
# Only the configure's own messages are kept: one says so when libmosquitto, which the load
# tool's reference publisher needs, is missing.
cmake -S "$root" -B "$root/build" "${configure[@]}" | grep -i "corvane-load" || true
cmake --build "$root/build" --target corvane-master corvane-load -j "$(nproc)"
exec "$root/build/corvane-load" "$@"
