#!/usr/bin/env bash
# Proves the installed unit under a real systemd, booted as PID 1 in a container: makes a Debian
# bookworm root with debootstrap (from the mirror of this machine's own apt sources), installs the
# Debian package in it, boots it with systemd-nspawn on a network of its own (its own loopback, with
# its own mosquitto on 127.0.0.1:1883) and, from inside the container, checks:
#   unit  the unit is Type=notify with a watchdog;
#   a.    with the broker down the unit stays "activating" while the service exits 1 and is
#         retried; once the broker is up it reaches "active" (READY=1 only when connected);
#   b.    systemctl stop: SIGINT, the service's orderly stop, exit status 0 (and STOPPING=1);
#   c.    SIGKILL and exit status 1 are restarted;
#   d1.   a healthy service outlives its watchdog period (WATCHDOG=1 keeps it fed);
#   d2.   a stopped (SIGSTOP) service is killed for the watchdog and restarted;
#   e.    the reboot command goes through "sudo reboot" and the README's sudoers line under the
#         unit's hardening. The container's reboot is a stub that records the call: nothing is
#         ever rebooted, and the command is sent only once the stub is verified in place.
# Each check prints PASS or FAIL and its time; a failed one does not stop the others. Needs root
# (debootstrap, chroot, systemd-nspawn, nsenter); the test command does not run it.
#
#   scripts/check-systemd-unit.sh [DEB]    (default: built here in build-unit)
#
# The root is kept in systemd-root of this checkout for the next run, which skips debootstrap;
# delete it with rm -rf only when the script is not running.

# The checks' conditions are single-quoted on purpose: expect evaluates them, with the names they
# use.
# shellcheck disable=SC2016,SC2034
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
target=$root/systemd-root
machine=corvane-unit-check
unit=corvane-master
log_file=/var/log/corvane/log.log
stub_calls=/var/log/reboot-stub.calls

fail() {
    echo "check-systemd-unit: $*" >&2
    exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot, systemd-nspawn and nsenter)"
(($# <= 1)) || fail "usage: scripts/check-systemd-unit.sh [DEB]"
deb=""
if (($# == 1)); then
    [[ -f $1 ]] || fail "$1: no such package file"
    deb=$(realpath "$1")
fi

# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"

step "host set-up"
# debootstrap and systemd-nspawn; set-up asks apt only when they are missing.
"$root/scripts/setup.sh" systemd-unit ||
    fail "debootstrap, systemd-nspawn (systemd-container) and nsenter (util-linux) are needed"
[[ -n $deb ]] || "$root/scripts/setup.sh" runtime
arch=$(dpkg --print-architecture)
step_done "host set-up"

if [[ -z $deb ]]; then
    step "build of the package in build-unit"
    cd "$root"
    rm -f build-unit/corvane-master_*.deb
    mkdir -p build-unit
    # The whole output goes to a file; its end is shown when something fails.
    if ! {
        cmake -S . -B build-unit -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_BUILD_TESTS=OFF &&
            cmake --build build-unit -j && (cd build-unit && cpack -G DEB)
    } >build-unit/check-systemd-unit-build.log 2>&1; then
        tail -n 40 build-unit/check-systemd-unit-build.log
        fail "the package did not build (build-unit/check-systemd-unit-build.log)"
    fi
    debs=(build-unit/corvane-master_*.deb)
    [[ -f ${debs[0]} ]] || fail "cpack made no package in build-unit"
    deb=$root/${debs[0]}
    step_done "build"
fi
[[ $(dpkg-deb -f "$deb" Package) == corvane-master ]] || fail "$deb is not corvane-master"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
    fail "$deb is not for $arch, the architecture of this machine and of the root"
echo "package: $deb ($(dpkg-deb -f "$deb" Version))"

mirror=$("$root/scripts/debian-mirror.sh")
[[ -n $mirror ]] || fail "no Debian mirror in this machine's apt sources"

step "debootstrap of bookworm for $arch into $target from $mirror"
if [[ -f $target/.debootstrap-done ]]; then
    echo "the root is already made; kept"
else
    [[ ! -e $target ]] || ! mountpoint -q "$target/proc" || fail "$target/proc is still mounted"
    debootstrap --arch="$arch" --variant=minbase \
        --include=systemd,systemd-sysv,dbus,mosquitto,mosquitto-clients,sudo,procps \
        bookworm "$target" "$mirror"
    touch "$target/.debootstrap-done"
fi
step_done "debootstrap"

scratch=$(mktemp -d)
mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[i]}" 2>/dev/null || umount -lR "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
nspawn_pid=""
leader=""
keep_scratch=0
# The container's PID 1: nspawn's child (empty while there is none).
container_init() { ps -o pid= --ppid "$nspawn_pid" | awk 'NR == 1 {print $1}' || true; }
# Waits up to SECONDS for the nspawn process to end.
nspawn_ended() {
    local i
    for ((i = 0; i < $1 * 2; i++)); do
        kill -0 "$nspawn_pid" 2>/dev/null || return 0
        sleep 0.5
    done
    return 1
}
cleanup() {
    if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGTERM asks nspawn to halt the container in order. A systemd that has not set up its
        # handlers yet ignores that, as any PID 1 does; SIGKILL to it then ends the whole
        # container, and nspawn with it. Killing nspawn first would leave the container running.
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        if ! nspawn_ended 30; then
            local init
            init=$(container_init)
            [[ -z $init ]] || kill -KILL "$init" 2>/dev/null || true
            nspawn_ended 10 || kill -KILL "$nspawn_pid" 2>/dev/null || true
        fi
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    unmount_all
    if ((keep_scratch)); then
        echo "check-systemd-unit: the container's console is kept in $scratch/console.log" >&2
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT
# An interrupted run powers the container off too.
trap 'exit 1' INT TERM HUP

guest_env=(/usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive)
# Writes standard input to PATH in the root (replacing any link there) with MODE, before the boot.
# Files go in through chroot, never by a path from here, so that a link in the root (its
# /usr/sbin/reboot is one to /bin/systemctl) resolves inside the root and not on this machine.
put_before_boot() {
    chroot "$target" "${guest_env[@]}" /bin/sh -c 'rm -f "$1" && cat >"$1" && chmod "$2" "$1"' \
        sh "$1" "$2"
}

step "root set-up: host name, broker, the package's dependencies"
[[ ! -e $target/proc/1 ]] || fail "$target/proc is mounted: is another run using the root?"
echo "$machine" | put_before_boot /etc/hostname 0644
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$machine" | put_before_boot /etc/hosts 0644
# The container's network is its own loopback only; the broker listens there and nowhere else.
printf 'listener 1883 127.0.0.1\nallow_anonymous true\n' |
    put_before_boot /etc/mosquitto/conf.d/corvane-check.conf 0644
# Booted, the container has no network (it has only its own loopback), so whatever the package
# depends on is installed now, through chroot, with this machine's network; an earlier run's root
# usually has it all already, and then nothing is fetched.
depends=$(dpkg-deb -f "$deb" Depends)
mount -t proc proc "$target/proc"
mounted+=("$target/proc")
# apt logs the packages' scripts through a pseudo-terminal.
mount --bind /dev/pts "$target/dev/pts"
mounted+=("$target/dev/pts")
cp -L /etc/resolv.conf "$scratch/resolv.conf"
put_before_boot /etc/resolv.conf 0644 <"$scratch/resolv.conf"
# An unsatisfiable simulation (lists out of date, say) is settled by the update below too.
if chroot "$target" "${guest_env[@]}" apt-get satisfy -s -q "$depends" \
    >"$scratch/satisfy.txt" 2>&1 && ! grep -q '^Inst ' "$scratch/satisfy.txt"; then
    echo "the package's dependencies are installed already"
else
    chroot "$target" "${guest_env[@]}" apt-get update -q
    chroot "$target" "${guest_env[@]}" apt-get satisfy -y -q --no-install-recommends "$depends"
fi
unmount_all
step_done "root set-up"

step "boot of the root with systemd-nspawn"
# --register=no and --keep-unit: no systemd-machined (nor a systemd as PID 1) is needed on this
# machine. --private-network gives the container a loopback of its own, so that its broker and
# everything sent to it stay apart from anything on this machine's 127.0.0.1.
systemd-nspawn --quiet --register=no --keep-unit --private-network --machine="$machine" \
    --console=read-only -D "$target" -b >"$scratch/console.log" 2>&1 </dev/null &
nspawn_pid=$!
keep_scratch=1
# The container's PID 1 is nspawn's child, once it has become systemd.
for _ in $(seq 100); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    leader=$(container_init)
    [[ -n $leader && $(cat "/proc/$leader/comm" 2>/dev/null) == systemd ]] && break
    leader=""
    sleep 0.2
done
if [[ -z $leader ]]; then
    tail -n 30 "$scratch/console.log"
    fail "the container's systemd did not start (systemd-nspawn -D $target -b)"
fi
echo "systemd-nspawn is PID $nspawn_pid; the container's systemd is PID $leader here"

# A command in the container: every namespace of its PID 1, a clean environment. Refuses unless
# that PID is still nspawn's child and in namespaces other than this machine's, so that nothing
# meant for the container (above all the reboot command) can ever run out here.
inside() {
    [[ -n $leader && $(ps -o ppid= -p "$leader" | tr -d ' ') == "$nspawn_pid" ]] ||
        fail "the container's PID 1 ($leader) is gone"
    local ns
    for ns in mnt pid net uts; do
        [[ $(readlink "/proc/$leader/ns/$ns") != $(readlink "/proc/self/ns/$ns") ]] ||
            fail "the container's PID 1 shares this machine's $ns namespace"
    done
    nsenter -t "$leader" -m -u -i -n -p -r -w -- "${guest_env[@]}" /bin/bash -c "$1"
}
put_inside() { inside "rm -f '$1' && cat >'$1' && chmod $2 '$1'"; }

status=$(inside "timeout 120 systemctl is-system-running --wait" || true)
echo "the container's system state: $status"
if [[ $status != running && $status != degraded ]]; then
    tail -n 30 "$scratch/console.log"
    fail "the container's systemd did not finish booting"
fi
[[ $status == running ]] || inside "systemctl --failed --no-pager" || true
inside "systemctl --version | head -n 1; echo cgroup file system: \$(stat -fc %T /sys/fs/cgroup)"
step_done "boot"

step "install of the package in the container"
# A clean install each time: the kept root has the previous run's, and its changed settings file
# would make dpkg ask what to do with it.
inside "if dpkg-query -W $unit >/dev/null 2>&1; then dpkg --purge $unit >/dev/null; fi
    rm -rf /var/lib/corvane /var/log/corvane /etc/sudoers.d/corvane-master $stub_calls"
put_inside /root/corvane-master.deb 0644 <"$deb"
inside "dpkg -i /root/corvane-master.deb"
# Enabled, as the README has operators do: the unit then stays loaded when stopped, with the
# stopped service's exit status still to read. Disabled again before the poweroff, so that the
# kept root does not start an old package at its next boot.
inside "systemctl enable $unit"
# The container's broker is on 127.0.0.1 only; the service's own default, localhost, may be ::1.
inside "echo CORVANE_BROKER_ADDRESS=tcp://127.0.0.1:1883 >>/etc/corvane/master.env"
inside "systemctl cat $unit --no-pager | grep -E '^(Type|Watchdog|Notify|Restart|Kill|ExecStart)'"
step_done "install"

step "reboot stub, sudoers line, broker"
stub='#!/bin/sh
# Stands in for reboot in this test container: records the call and reboots nothing.
printf "%s uid=%s args=[%s]\n" "$(date +%s)" "$(id -u)" "$*" >>/var/log/reboot-stub.calls
exit 0'
printf '%s\n' "$stub" | put_inside /usr/sbin/reboot 0755
# On a merged /usr, /sbin/reboot is the same file; otherwise it gets its own stub.
if [[ $(inside "readlink -f /sbin/reboot") != /usr/sbin/reboot ]]; then
    printf '%s\n' "$stub" | put_inside /sbin/reboot 0755
fi
# The line exactly as the installed README gives it to operators.
sudoers=$(inside "grep -E '^ +corvane ALL=' /usr/share/doc/corvane-master/README.md" |
    sed -E 's/^ +//' || true)
if (($(grep -c . <<<"$sudoers") == 1)); then
    echo "sudoers line from the README: $sudoers"
    printf '%s\n' "$sudoers" | put_inside /etc/sudoers.d/corvane-master 0440
    inside "visudo -cf /etc/sudoers.d/corvane-master"
else
    echo "the installed README has no single sudoers line for corvane; none written"
fi
inside "systemctl restart mosquitto && systemctl is-active mosquitto"
inside "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t corvane-check/ping -m ping" ||
    fail "the container's broker does not answer on 127.0.0.1:1883"
# Debug logging in the container's systemd shows the service's notifications in the journal.
inside "systemd-analyze log-level debug"
step_done "reboot stub, sudoers line, broker"

# ---- the checks ----

prop() { inside "systemctl show -p $1 --value $unit"; }
log_lines() { inside "if [ -f $log_file ]; then wc -l <$log_file; else echo 0; fi"; }
log_after() { inside "tail -n +$(($1 + 1)) $log_file 2>/dev/null || true"; }
# A point in the container's time, to read the unit's journal from. Not a journal cursor: with a
# unit match, this journalctl's --after-cursor skips the first matching entry.
mark() { inside "date +%s.%6N"; }
journal_after() { inside "journalctl -q --no-pager -o short-precise -u $unit --since '@$1'"; }
# A time span as systemd prints it (30s, 1min 30s, infinity), in µs; 0 for none or infinity.
usec_of() {
    local us
    us=$(inside "systemd-analyze timespan '$1' 2>/dev/null | sed -n 's/^ *μs: //p'" || true)
    [[ $us =~ ^[0-9]+$ ]] || us=0
    echo "$us"
}
# Waits up to SECONDS for the shell condition (in the container) to hold.
wait_for() {
    local seconds=$1 condition=$2 i
    for ((i = 0; i < seconds * 2; i++)); do
        inside "$condition" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
active() { [[ $(prop ActiveState) == active ]]; }
broker() { inside "systemctl $1 mosquitto"; }

step_ok=1
# expect WHAT CONDITION: CONDITION is a shell condition, run here (eval), with the caller's names.
expect() {
    if eval "$2"; then
        echo "    ok:     $1"
    else
        echo "    NOT OK: $1"
        step_ok=0
    fi
}
passed=0
failed=0
summary=()
check_started=0
check() {
    local name=$1 fn=$2
    check_started=$SECONDS
    echo "==> $name"
    step_ok=1
    # The verdict is the expectations' alone; a command that fails in between has been reported.
    "$fn" || true
    local verdict=PASS
    if ((step_ok)); then
        passed=$((passed + 1))
    else
        verdict=FAIL
        failed=$((failed + 1))
    fi
    summary+=("$verdict $name ($((SECONDS - check_started)) s)")
    echo "$verdict $name ($((SECONDS - check_started)) s)"
}
# The state each check starts from: broker up, service active (started again if need be).
service_up() {
    broker start
    active && return 0
    inside "systemctl reset-failed $unit 2>/dev/null; systemctl start --no-block $unit"
    wait_for 40 "[ \$(systemctl show -p ActiveState --value $unit) = active ]"
}

check_unit() {
    local type watchdog access
    type=$(prop Type)
    # The WatchdogUSec property is "infinity" until the service has first started; the unit's own
    # text (with its drop-ins, the last one winning) says what it will be.
    watchdog=$(inside "systemctl cat $unit | sed -n 's/^WatchdogSec=//p' | tail -n 1")
    access=$(prop NotifyAccess)
    echo "    Type=$type WatchdogSec=${watchdog:-(none)} NotifyAccess=$access"
    expect "Type=notify" '[[ $type == notify ]]'
    expect "a watchdog is set (WatchdogSec)" '(($(usec_of "$watchdog") > 0))'
    expect "notifications are taken from the service" '[[ $access =~ ^(main|exec|all)$ ]]'
}

# Waits, after an exit that systemd will answer with a restart, for that restart: NRestarts counts
# up when the restart happens, RestartSec after the exit.
restarted_after() {
    local before=$1
    wait_for 30 "[ \$(systemctl show -p NRestarts --value $unit) -gt $before ]"
}

check_a() {
    inside "systemctl stop $unit; systemctl reset-failed $unit 2>/dev/null" || true
    broker stop
    local entered since
    entered=$(prop ActiveEnterTimestampMonotonic)
    since=$(mark)
    inside "systemctl start --no-block $unit"
    local restarts exited=0 status=""
    restarts=$(prop NRestarts)
    # The service's first attempt ends with status 1; then comes the restart.
    if wait_for 20 "[ \$(systemctl show -p ExecMainStatus --value $unit) = 1 ]"; then
        exited=1
        status=1
        restarted_after "$restarts" || exited=0
    fi
    sleep 2
    local state now
    state=$(prop ActiveState)/$(prop SubState)
    now=$(prop ActiveEnterTimestampMonotonic)
    echo "    with the broker down, after $((SECONDS - check_started)) s: $state, NRestarts" \
        "$restarts -> $(prop NRestarts), last exit status ${status:-$(prop ExecMainStatus)}"
    # A Type=simple service is "active" at every fork, however short-lived: the time the unit
    # last entered that state tells, where sampling the state could miss it.
    expect "never active while the broker is down" '[[ $now == "$entered" ]]'
    expect "activating meanwhile" '[[ $state == activating/* ]]'
    expect "the service exited 1 and was started again" '((exited))'
    broker start
    local started=$SECONDS
    if wait_for 30 "[ \$(systemctl show -p ActiveState --value $unit) = active ]"; then
        echo "    active $((SECONDS - started)) s after the broker started"
        expect "active within 30 s of the broker" true
    else
        expect "active within 30 s of the broker" false
    fi
    local journal
    journal=$(journal_after "$since")
    grep -F 'READY=1' <<<"$journal" | tail -n 1 | sed 's/^/    /'
    expect "READY=1 notified" 'grep -qF READY=1 <<<"$journal"'
}

check_b() {
    if ! service_up; then
        expect "active before the stop" false
        return
    fi
    local before since
    before=$(log_lines)
    since=$(mark)
    inside "systemctl stop $unit"
    local journal log code status result
    code=$(prop ExecMainCode)
    status=$(prop ExecMainStatus)
    result=$(prop Result)
    echo "    LoadState=$(prop LoadState) ExecMainCode=$code ExecMainStatus=$status Result=$result"
    journal=$(journal_after "$since")
    grep -E 'Main process exited|Deactivated|Failed with result|STOPPING=1' <<<"$journal" |
        sed 's/^/    /'
    log=$(log_after "$before")
    grep -F '捕获到中断信号' <<<"$log" | sed 's/^/    log: /'
    expect "the log file has the SIGINT line 捕获到中断信号2" 'grep -qF 捕获到中断信号2 <<<"$log"'
    # ExecMainCode 1 is CLD_EXITED: an exit, not a death by signal.
    expect "the main process exited with status 0" '[[ $code == 1 && $status == 0 ]]'
    expect "Result=success" '[[ $result == success ]]'
    expect "STOPPING=1 notified" 'grep -qF STOPPING=1 <<<"$journal"'
}

check_c() {
    if ! service_up; then
        expect "active before the kill" false
        return
    fi
    local pid restarts
    pid=$(prop MainPID)
    restarts=$(prop NRestarts)
    inside "kill -9 $pid"
    echo "    SIGKILL to MainPID $pid"
    if wait_for 30 "[ \$(systemctl show -p ActiveState --value $unit) = active ] &&
        [ \$(systemctl show -p MainPID --value $unit) -ne $pid ] &&
        [ \$(systemctl show -p MainPID --value $unit) -ne 0 ]"; then
        echo "    active again as MainPID $(prop MainPID), NRestarts $restarts -> $(prop NRestarts)"
        expect "restarted after SIGKILL (new MainPID, active)" true
        expect "NRestarts grew" '(($(prop NRestarts) > restarts))'
    else
        echo "    $(prop ActiveState)/$(prop SubState), MainPID $(prop MainPID)"
        expect "restarted after SIGKILL (new MainPID, active)" false
    fi
    # A start with the broker down is the service's exit status 1.
    broker stop
    inside "systemctl restart --no-block $unit"
    local exited=0
    if wait_for 30 "[ \$(systemctl show -p ExecMainStatus --value $unit) = 1 ]"; then
        restarts=$(prop NRestarts)
        echo "    broker down, restart: exit status 1, NRestarts $restarts"
        if restarted_after "$restarts"; then
            exited=1
            echo "    started again, NRestarts $(prop NRestarts)"
        fi
    else
        echo "    broker down, restart: no exit status 1 in 30 s" \
            "($(prop ActiveState)/$(prop SubState), last exit status $(prop ExecMainStatus))"
    fi
    expect "exit status 1 restarted (NRestarts grew)" '((exited))'
    broker start
    expect "active again once the broker is back" \
        'wait_for 30 "[ \$(systemctl show -p ActiveState --value $unit) = active ]"'
}

watchdog_us=0
# watchdog_ready WHAT: the unit's watchdog period in watchdog_us (read once it is known) and the
# service active; false, with the failed expectation, when either is missing.
watchdog_ready() {
    ((watchdog_us > 0)) || watchdog_us=$(usec_of "$(prop WatchdogUSec)")
    if ((watchdog_us == 0)); then
        expect "the unit has a watchdog $1" false
        return 1
    fi
    if ! service_up; then
        expect "active at the start" false
        return 1
    fi
}

check_d1() {
    watchdog_ready "to feed" || return 0
    local pid restarts since wait_s=$((watchdog_us / 1000000 + 10))
    pid=$(prop MainPID)
    restarts=$(prop NRestarts)
    since=$(mark)
    echo "    waiting $wait_s s: the watchdog period and 10 s"
    sleep "$wait_s"
    local journal
    journal=$(journal_after "$since")
    echo "    WATCHDOG=1 notifications meanwhile: $(grep -cF 'WATCHDOG=1' <<<"$journal" || true)"
    expect "still active, same MainPID $pid" \
        '[[ $(prop ActiveState) == active && $(prop MainPID) == "$pid" ]]'
    expect "NRestarts unchanged" '[[ $(prop NRestarts) == "$restarts" ]]'
    expect "no watchdog timeout" '! grep -qF "Watchdog timeout" <<<"$journal"'
}

check_d2() {
    watchdog_ready "to kill a hung service" || return 0
    local pid since limit=$((watchdog_us / 1000000 + 20)) started=$SECONDS results="" timed_out=0
    pid=$(prop MainPID)
    since=$(mark)
    inside "kill -STOP $pid"
    echo "    SIGSTOP to MainPID $pid; waiting up to $limit s"
    local journal=""
    while ((SECONDS - started < limit)); do
        results+=" $(prop Result)"
        journal=$(journal_after "$since")
        if grep -qF 'Watchdog timeout' <<<"$journal"; then
            timed_out=1
            break
        fi
        sleep 1
    done
    if ((timed_out)); then
        echo "    watchdog timeout $((SECONDS - started)) s after the SIGSTOP:"
        grep -E 'Watchdog timeout|Killing process|Main process exited' <<<"$journal" |
            sed 's/^/    /'
        # Result stays "watchdog" until the restart, RestartSec later.
        for _ in $(seq 6); do
            results+=" $(prop Result)"
            sleep 0.5
        done
    else
        # Nothing killed it: let it go on, so that the next check finds a working service.
        inside "kill -CONT $pid 2>/dev/null || true"
    fi
    expect "killed for the watchdog (\"Watchdog timeout\" in the journal)" '((timed_out))'
    expect "Result=watchdog" 'grep -qw watchdog <<<"$results"'
    if ((timed_out)) && wait_for 40 "[ \$(systemctl show -p ActiveState --value $unit) = active ] &&
        [ \$(systemctl show -p MainPID --value $unit) -ne $pid ]"; then
        echo "    restarted as MainPID $(prop MainPID), NRestarts $(prop NRestarts)"
        expect "restarted (new MainPID, active)" true
    else
        expect "restarted (new MainPID, active)" false
    fi
}

check_e() {
    # The stub must be what any "reboot" in the container runs, before the command may be sent.
    local stub_ok=1
    [[ $(inside "cat /usr/sbin/reboot" || true) == "$stub" ]] || stub_ok=0
    [[ $(inside "cat /sbin/reboot" || true) == "$stub" ]] || stub_ok=0
    inside "[ ! -L /usr/sbin/reboot ] && [ ! -e /usr/local/sbin/reboot ] &&
        [ ! -e /usr/local/bin/reboot ]" || stub_ok=0
    expect "/usr/sbin/reboot and /sbin/reboot are the recording stub" '((stub_ok))'
    if ((!stub_ok)); then
        echo "    the reboot command is not sent"
        return
    fi
    expect "the sudoers line is in place" 'inside "[ -s /etc/sudoers.d/corvane-master ]"'
    broker start
    local before since calls log
    before=$(log_lines)
    # A fresh start: the command is sent once the service has subscribed to the command topic.
    inside "systemctl reset-failed $unit 2>/dev/null; systemctl restart --no-block $unit"
    if ! wait_for 40 "tail -n +$((before + 1)) $log_file |
        grep -qF '正在执行订阅主题: ser2ser/self-control'"; then
        expect "the service subscribed to ser2ser/self-control" false
        return
    fi
    sleep 2
    calls=$(inside "cat $stub_calls 2>/dev/null | wc -l")
    before=$(log_lines)
    since=$(mark)
    inside "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t ser2ser/self-control \
        -m '{\"head\":{\"message_type\":2011}}'"
    echo "    2011 sent to ser2ser/self-control on the container's broker"
    wait_for 15 "[ \$(cat $stub_calls 2>/dev/null | wc -l) -gt $calls ]" || true
    sleep 1
    log=$(log_after "$before")
    local lines
    mapfile -t lines <<<"$log"
    printf '    log: %s\n' "${lines[@]}"
    journal_after "$since" | grep -vE 'Got notification message|WATCHDOG=1' |
        grep -iE 'sudo|reboot|重启' | sed 's/^/    journal: /' || true
    local new
    new=$(inside "tail -n +$((calls + 1)) $stub_calls 2>/dev/null || true")
    [[ -z $new ]] || echo "    $stub_calls: $new"
    expect "the stub was called, as root, without arguments" 'grep -qE "uid=0 args=\[\]$" <<<"$new"'
    expect "the service still runs" active
    expect "the log has no failed reboot command" '! grep -qF 重启命令执行失败 <<<"$log"'
}

check "unit: Type=notify with a watchdog" check_unit
check "a. activating until the broker is reachable, then active" check_a
check "b. systemctl stop: SIGINT and exit status 0" check_b
check "c. restarted after SIGKILL and after exit status 1" check_c
check "d1. the watchdog kept fed by a healthy service" check_d1
check "d2. a stopped service killed by the watchdog and restarted" check_d2
check "e. the reboot command through sudo, on the stub" check_e

step "shutdown of the container"
inside "systemd-analyze log-level info; systemctl disable --quiet $unit; systemctl poweroff" || true
status=0
if ! nspawn_ended 30; then
    echo "the container did not power off in 30 s; terminating systemd-nspawn"
else
    wait "$nspawn_pid" || status=$?
    nspawn_pid=""
    echo "systemd-nspawn ended with status $status"
fi
step_done "shutdown"

echo "==> summary"
printf '%s\n' "${summary[@]}"
echo "check-systemd-unit: $passed passed, $failed failed"
((failed == 0)) || exit 1
keep_scratch=0
