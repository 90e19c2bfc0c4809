#!/usr/bin/env bash
# Sets up, builds and runs corvane-master in the foreground; Ctrl-C stops it.
# Settings come from the environment (see README.md). Without CORVANE_LOG_FILE the log goes to
# log/log.log of this checkout, and without CORVANE_STATE_FILE the device store is
# state/devices.db. Without CORVANE_BROKER_ADDRESS, and with nothing listening on
# 127.0.0.1:1883, a mosquitto is started there for this run and stopped afterwards.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

listening() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }

# Only what the service needs, and mosquitto only when this run may have to start one.
sets=(runtime)
[[ -z ${CORVANE_BROKER_ADDRESS:-} ]] && ! listening && sets+=(broker)
"$root/scripts/setup.sh" "${sets[@]}"
# A tree made here builds without the tests, whose packages a field host does not have; a tree
# that the test command made keeps them.
configure=()
[[ -f $root/build/CMakeCache.txt ]] || configure=(-DCORVANE_BUILD_TESTS=OFF)
cmake -S "$root" -B "$root/build" "${configure[@]}" >/dev/null
cmake --build "$root/build" --target corvane-master corvane-ctl -j "$(nproc)"

export CORVANE_LOG_FILE="${CORVANE_LOG_FILE:-$root/log/log.log}"
# The registered devices outlive the run in state/ of this checkout (ignored by git); set
# CORVANE_STATE_FILE empty to keep them in memory only.
export CORVANE_STATE_FILE="${CORVANE_STATE_FILE-$root/state/devices.db}"
# The retained status that `corvane-ctl status` and MQTT tools read; empty for none.
default_status_topic='corvane/{client_id}/status'
export CORVANE_STATUS_TOPIC="${CORVANE_STATUS_TOPIC-$default_status_topic}"

broker_pid=""
broker_dir=""
stop_broker() {
    if [[ -n $broker_pid ]]; then
        kill "$broker_pid" 2>/dev/null || true
        wait "$broker_pid" 2>/dev/null || true
    fi
    if [[ -n $broker_dir ]]; then
        rm -rf "$broker_dir"
    fi
}
trap stop_broker EXIT

# The broker found or started here is the one on 127.0.0.1, whatever "localhost" resolves to.
if [[ -z ${CORVANE_BROKER_ADDRESS:-} ]] && listening; then
    echo "corvane-master: a broker already listens on 127.0.0.1:1883; using that one" >&2
    export CORVANE_BROKER_ADDRESS=tcp://127.0.0.1:1883
elif [[ -z ${CORVANE_BROKER_ADDRESS:-} ]]; then
    broker_dir=$(mktemp -d)
    {
        echo "listener 1883 127.0.0.1"
        echo "allow_anonymous true"
        echo "persistence false"
        [[ $(id -u) -eq 0 ]] && echo "user root"
        echo "log_dest file $broker_dir/mosquitto.log"
    } >"$broker_dir/mosquitto.conf"
    mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
    # A session of its own, so the Ctrl-C meant for the service does not stop the broker first.
    setsid "$mosquitto_bin" -c "$broker_dir/mosquitto.conf" &
    broker_pid=$!
    for _ in $(seq 100); do
        listening && break
        sleep 0.1
    done
    if ! listening; then
        echo "corvane-master: the local mosquitto did not come up on 127.0.0.1:1883:" >&2
        cat "$broker_dir/mosquitto.log" >&2 || true
        exit 1
    fi
    echo "corvane-master: started a local mosquitto on 127.0.0.1:1883 for this run" >&2
    export CORVANE_BROKER_ADDRESS=tcp://127.0.0.1:1883
fi

echo "corvane-master: broker $CORVANE_BROKER_ADDRESS, log file $CORVANE_LOG_FILE," \
    "device store ${CORVANE_STATE_FILE:-none}; press Ctrl-C to stop" >&2
status=0
"$root/build/corvane-master" || status=$?
exit "$status"
