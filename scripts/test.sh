#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then
# builds and runs them again under the address and undefined-behaviour
# sanitizers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
"$root/scripts/build.sh" --sanitize
(cd "$root/build-sanitize" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
