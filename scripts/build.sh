#!/usr/bin/env bash
# Installs what is missing and builds everything into build/, or with
# --sanitize into build-sanitize/ with the address and undefined-behaviour
# sanitizers. Warnings stop the build. Other arguments go to `cmake --build`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
config=(-DCMAKE_BUILD_TYPE=Release -DTAVRIK_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir="$root/build-sanitize"
  config+=(-DTAVRIK_SANITIZE=ON)
fi
"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root"
generator=()
if command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${generator[@]}" "${config[@]}" >/dev/null
elif ! grep -qx 'TAVRIK_WERROR:BOOL=ON' "$dir/CMakeCache.txt"; then
  # A folder configured before warnings stopped the build.
  cmake -S "$root" -B "$dir" "${config[@]}" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)" "$@"
