#!/usr/bin/env bash
# Sets up, builds and runs every test; exits non-zero when any step or test fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh"
"$root/scripts/check-format.sh"
cmake -S "$root" -B "$root/build" -DCORVANE_BUILD_TESTS=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build "$root/build" -j "$(nproc)"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
