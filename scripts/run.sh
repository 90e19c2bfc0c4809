#!/usr/bin/env bash
# Sets up, builds and runs corvane-master in the foreground; Ctrl-C stops it.
# Settings come from the environment (see README.md). Without CORVANE_LOG_FILE the log goes to
# log/log.log of this checkout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" --target corvane-master -j "$(nproc)"

export CORVANE_LOG_FILE="${CORVANE_LOG_FILE:-$root/log/log.log}"
echo "corvane-master: logging to $CORVANE_LOG_FILE; press Ctrl-C to stop" >&2
exec "$root/build/corvane-master"
