#!/usr/bin/env bash
# Builds tavrik and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --target tavrik >&2
exec "$root/build/cli/cmd/tavrik/tavrik" "$@"
