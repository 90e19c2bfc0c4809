#!/usr/bin/env bash
# Fails when a C++ source of ours is not formatted as .clang-format says.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
mapfile -t sources < <(find include src tests bench fuzz tools -name '*.h' -o -name '*.cpp' | sort)
clang-format --dry-run --Werror "${sources[@]}"
