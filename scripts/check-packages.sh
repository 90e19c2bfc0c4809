#!/usr/bin/env bash
# Builds the Debian packages from the native and (on a host that is not arm64) the aarch64 build
# trees and checks them: control data and contents, the arm64 binaries are ARM aarch64, and the
# native package, installed with dpkg -i, passes systemd-analyze verify and serves a device end to
# end (its installed corvane-master and corvane-ctl driven by the test suite against a test
# broker), then is purged again. Run by scripts/test.sh after the trees are built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

package() {
    local dir=$1
    (cd "$dir" && cpack -G DEB -B "$root/$dir/packages" >/dev/null) || fail "cpack failed in $dir"
    local debs=("$dir"/packages/corvane-master_*.deb)
    [[ -f ${debs[0]} ]] || fail "no package in $dir/packages"
    echo "${debs[0]}"
}

# Both packages carry the same files, with the settings file readable by root only.
check_package() {
    local deb=$1 arch=$2
    echo "--> dpkg-deb -I $deb"
    dpkg-deb -I "$deb"
    echo "--> dpkg-deb -c $deb"
    local contents
    contents=$(dpkg-deb -c "$deb")
    echo "$contents"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$deb is not for $arch"
    for file in ./usr/bin/corvane-master ./usr/bin/corvane-ctl \
        ./usr/lib/systemd/system/corvane-master.service ./usr/share/doc/corvane-master/README.md; do
        grep -q " $file\$" <<<"$contents" || fail "$deb lacks $file"
    done
    grep -qE '^-rw------- root/root .* ./etc/corvane/master.env$' <<<"$contents" ||
        fail "$deb: /etc/corvane/master.env is not root's, mode 0600"
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/corvane/master.env ||
        fail "$deb: the settings file is not a conffile"
}

# The native package is installed and run below; on a host that is not arm64 the aarch64 tree
# gives the arm64 package, which is checked but cannot be installed here.
native=$(dpkg --print-architecture)
native_deb=$(package build)
check_package "$native_deb" "$native"
if [[ $native == arm64 ]]; then
    arm64=$native_deb
else
    arm64=$(package build-aarch64)
    check_package "$arm64" arm64
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$arm64" "$scratch/arm64"
for program in corvane-master corvane-ctl; do
    echo "--> file (arm64 package) /usr/bin/$program"
    file "$scratch/arm64/usr/bin/$program" | tee "$scratch/file.txt"
    grep -q "ARM aarch64" "$scratch/file.txt" || fail "the arm64 package's $program is not ARM aarch64"
done

if [[ $(id -u) -ne 0 ]]; then
    echo "check-packages: not root, so the $native package is not installed and run" >&2
    exit 0
fi
# Any trace of the package (installed, half-installed, or removed with its settings kept) is an
# operator's: installing over it and purging afterwards would take their settings file.
state=$(dpkg-query -W -f='${db:Status-Status}' corvane-master 2>/dev/null || true)
if [[ -n $state && $state != not-installed ]]; then
    echo "check-packages: corvane-master is known to dpkg here ($state); leaving it alone and" \
        "skipping the install check" >&2
    exit 0
fi

user_existed=0
getent passwd corvane >/dev/null && user_existed=1
cleanup() {
    if ! dpkg --purge corvane-master >/dev/null 2>&1; then
        echo "check-packages: could not purge corvane-master; remove it by hand" >&2
    fi
    if ((user_existed == 0)) && getent passwd corvane >/dev/null; then
        userdel corvane >/dev/null 2>&1 || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "--> dpkg -i $native_deb"
dpkg -i "$native_deb"
getent passwd corvane >/dev/null || fail "installing did not create the service user corvane"
[[ $(stat -c '%a %U' /etc/corvane/master.env) == "600 root" ]] ||
    fail "/etc/corvane/master.env is not root's, mode 0600, once installed"

echo "--> systemd-analyze verify /usr/lib/systemd/system/corvane-master.service"
systemd-analyze verify /usr/lib/systemd/system/corvane-master.service
grep -qx 'KillSignal=SIGINT' /usr/lib/systemd/system/corvane-master.service ||
    fail "the unit does not stop the service with SIGINT"
grep -qx 'StateDirectory=corvane' /usr/lib/systemd/system/corvane-master.service &&
    grep -qx 'Environment=CORVANE_STATE_FILE=/var/lib/corvane/devices.db' \
        /usr/lib/systemd/system/corvane-master.service ||
    fail "the unit does not keep the device store in /var/lib/corvane"
grep -qx 'Type=notify' /usr/lib/systemd/system/corvane-master.service &&
    grep -qx 'WatchdogSec=30' /usr/lib/systemd/system/corvane-master.service ||
    fail "the unit is not Type=notify with WatchdogSec=30"

# The installed programs, driven by the same black-box test as the built ones: register with
# corvane-ctl, the device receives its control messages, removal, SIGINT and exit status 0.
echo "--> the installed /usr/bin/corvane-master and /usr/bin/corvane-ctl against a test broker"
CORVANE_TEST_MASTER_BIN=/usr/bin/corvane-master CORVANE_TEST_CTL_BIN=/usr/bin/corvane-ctl \
    build/tests/ctl_test --gtest_filter='Ctl.RegisteredDeviceIsServedThenRemoved' --gtest_brief=1

echo "--> dpkg --purge corvane-master"
dpkg --purge corvane-master
[[ ! -e /usr/bin/corvane-master && ! -e /etc/corvane/master.env ]] ||
    fail "purging left files behind"
echo "check-packages: both packages are sound"
