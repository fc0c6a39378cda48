#!/usr/bin/env bash
# Times tavrik's start-up against /bin/true.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --target tavrik >&2
bin="$root/build/cli/cmd/tavrik/tavrik"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export TAVRIK_CONFIG_DIR="$tmp" HOME="$tmp"
unset TAVRIK_API_KEY TAVRIK_ENDPOINT
json="$tmp/result.json"
hyperfine --warmup 5 --runs 200 -N --export-json "$json" \
  "/bin/true" "$bin --version" "$bin help" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["mean"]
for r in results:
    print(f'{r["command"]:<40} {r["mean"]*1000:8.3f} ms  x{r["mean"]/base:6.1f}')
PY
