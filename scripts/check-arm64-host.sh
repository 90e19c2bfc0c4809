#!/usr/bin/env bash
# Tries the checkout's committed HEAD as a new user would on a 64-bit ARM Debian 12 host: makes an
# arm64 bookworm root with debootstrap (from the mirror of this machine's own apt sources), runs it
# through qemu-user binfmt, clones the project into it and, inside with chroot:
#   1. set-up with networking cut off and nothing installed yet: fails, naming what is missing;
#   2. the run command against its own mosquitto, a device registered with corvane-ctl receiving
#      its control messages, then SIGINT and exit status 0;
#   3. set-up for the tests;
#   4. set-up again with networking cut off: finishes without error, at once;
#   5. the native test suite (ctest, without the soak; the x86 test command covers the
#      sanitizers, the fuzzers and the soak).
# Each step prints its time. Needs root, and takes long under emulation (see README.md), so the
# test command does not run it.
#
#   scripts/check-arm64-host.sh [ROOT]     (default: arm64-root in this checkout)
#
# The root is kept for the next run, which skips debootstrap; delete it with rm -rf only when the
# script is not running (it binds the host's /dev, /proc and /sys into it while it runs).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=$(realpath -m "${1:-$root/arm64-root}")
project=/srv/corvane-master

fail() {
    echo "check-arm64-host: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot and binfmt)"

# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

step "host set-up"
"$root/scripts/setup.sh" arm64-root
# The F flag makes the kernel open the interpreter now, so it also runs inside the chroot.
if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]]; then
    binfmt=/usr/lib/binfmt.d/qemu-aarch64.conf
    [[ -f $binfmt ]] || fail "$binfmt is missing (package qemu-user-static)"
    tr -d '\n' <"$binfmt" >/proc/sys/fs/binfmt_misc/register
fi
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 || fail "binfmt for qemu-aarch64 is not enabled"
step_done "host set-up"

mirror=$("$root/scripts/debian-mirror.sh")
[[ -n $mirror ]] || fail "no Debian mirror in this machine's apt sources"

step "debootstrap of bookworm for arm64 into $target from $mirror"
if [[ -f $target/.debootstrap-done ]]; then
    echo "the root is already made; kept"
else
    [[ ! -e $target ]] || ! mountpoint -q "$target/proc" || fail "$target/proc is still mounted"
    debootstrap --arch=arm64 --variant=minbase bookworm "$target" "$mirror"
    touch "$target/.debootstrap-done"
fi
step_done "debootstrap"

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}" 2>/dev/null || true
    done
}
run_pid=""
cleanup() {
    if [[ -n $run_pid ]] && kill -0 "$run_pid" 2>/dev/null; then
        kill -INT -- "-$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
    fi
    unmount_all
}
trap cleanup EXIT
bind() {
    mountpoint -q "$target$1" && return 0
    mkdir -p "$target$1"
    mount --rbind "$1" "$target$1"
    mount --make-rslave "$target$1"
    mounted+=("$target$1")
}
bind /proc
bind /sys
bind /dev
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
# debootstrap writes no hosts file; a Debian host has one from its installer.
if [[ ! -f $target/etc/hosts ]]; then
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
fi

guest_env=(/usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
# The broker that the run command starts listens on 127.0.0.1.
ctl_env=(CORVANE_BROKER_ADDRESS=tcp://127.0.0.1:1883)
inside() { chroot "$target" "${guest_env[@]}" /bin/bash -c "cd $project && $1"; }
# The same, in a network namespace of its own: no interface is up, so nothing can be reached.
offline() { unshare --net chroot "$target" "${guest_env[@]}" /bin/bash -c "cd $project && $1"; }

step "clone of the committed HEAD into $project"
rm -rf "$target$project"
git clone -q --no-hardlinks "$root" "$target$project"
git -C "$target$project" log --oneline -1
chroot "$target" /usr/bin/uname -m
step_done "clone"

step "set-up offline with packages missing (must fail and say so)"
if [[ -f $target/.runtime-installed ]]; then
    echo "skipped: this root was set up by an earlier run"
else
    status=0
    offline "scripts/setup.sh runtime" 2>&1 | tee "$target/tmp/offline-missing.txt" || status=$?
    ((status != 0)) || fail "offline set-up with packages missing reported success"
    grep -q "cannot be reached" "$target/tmp/offline-missing.txt" ||
        fail "offline set-up with packages missing did not say that the registry cannot be reached"
    grep -q "libpaho-mqttpp-dev" "$target/tmp/offline-missing.txt" ||
        fail "offline set-up with packages missing did not name them"
fi
step_done "set-up offline with packages missing"

step "run command, a device registered with corvane-ctl, SIGINT"
rm -f "$target$project/log/log.log"
# A session of its own, so that SIGINT reaches the run command's process group as Ctrl-C would.
setsid chroot "$target" "${guest_env[@]}" /bin/bash -c "cd $project && exec scripts/run.sh" \
    >"$target/tmp/run.txt" 2>&1 </dev/null &
run_pid=$!
log=$target$project/log/log.log
for _ in $(seq 3600); do
    kill -0 "$run_pid" 2>/dev/null || break
    grep -q "正在订阅主题" "$log" 2>/dev/null && break
    sleep 1
done
if ! kill -0 "$run_pid" 2>/dev/null; then
    cat "$target/tmp/run.txt"
    fail "the run command ended before the service subscribed"
fi
echo "run command: the service is up after $((SECONDS - step_started)) s (set-up and build included)"
# Time for the broker's SUBACK under emulation.
sleep 5
chroot "$target" "${guest_env[@]}" "${ctl_env[@]}" "$project/build/corvane-ctl" watch pump1 \
    >"$target/tmp/watch.txt" 2>&1 </dev/null &
watch_pid=$!
sleep 3
served=0
if chroot "$target" "${guest_env[@]}" "${ctl_env[@]}" "$project/build/corvane-ctl" register pump1 \
    --interval 30 --run 10; then
    for _ in $(seq 120); do
        if (($(grep -c 'app2dev/pump1' "$target/tmp/watch.txt" || true) >= 3)); then
            served=1
            break
        fi
        sleep 1
    done
fi
kill -INT "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
echo "corvane-ctl watch pump1 saw:"
head -n 3 "$target/tmp/watch.txt"
kill -INT -- "-$run_pid"
status=0
wait "$run_pid" || status=$?
echo "run command's output, last lines:"
tail -n 4 "$target/tmp/run.txt"
echo "run command exit status after SIGINT: $status"
((served)) || fail "pump1 did not receive three control messages"
((status == 0)) || fail "the run command did not end with status 0 after SIGINT"
grep -q "设备 app2dev/pump1 添加成功！" "$log" || fail "the log has no registration of pump1"
grep -q "捕获到中断信号2" "$log" || fail "the log has no SIGINT line"
touch "$target/.runtime-installed"
step_done "run command"

step "set-up for the tests"
inside "scripts/setup.sh tests"
step_done "set-up for the tests"

step "set-up again, offline"
offline "time scripts/setup.sh tests && time scripts/setup.sh runtime broker" ||
    fail "set-up on an installed root failed offline"
step_done "set-up again, offline"

step "native test suite"
jobs=$(nproc)
# The run command's tree, now with the tests; everything here runs emulated, hence the slack.
inside "cmake -S . -B build -DCORVANE_BUILD_TESTS=ON -DCORVANE_WERROR=ON -DCORVANE_TIME_SLACK=3 \
    >/dev/null && cmake --build build -j $jobs 2>&1 | tail -n 1 && file build/corvane-master && \
    cd build && ctest --output-on-failure -j $jobs -LE soak"
step_done "native test suite"
echo "check-arm64-host: all steps passed"
