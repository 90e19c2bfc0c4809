#!/usr/bin/env bash
# Prints the first Debian mirror of this machine's own apt sources (deb822 .sources files or
# one-line .list files), leaving out the security archive; nothing when there is none. The
# scripts that make Debian roots with debootstrap take their mirror from here.
set -euo pipefail
{
    grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -E 's/^deb (\[[^]]*\] )?//' | awk '{print $1}' || true
} | { grep -v -- '-security' || true; } | sed -n 1p
