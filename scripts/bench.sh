#!/usr/bin/env bash
# Times tavrik's start-up against /bin/true, and `station list` against
# `--version` and against curl, with a loopback fake cloud answering both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --target tavrik tavrik_bench_cloud >&2
bin="$root/build/cli/cmd/tavrik/tavrik"
cloud="$root/build/cli/cmd/tavrik/tavrik_bench_cloud"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export TAVRIK_CONFIG_DIR="$tmp" HOME="$tmp"
unset TAVRIK_API_KEY TAVRIK_ENDPOINT
json="$tmp/result.json"
hyperfine --warmup 5 --runs 200 -N --export-json "$json" \
  "/bin/true" "$bin --version" "$bin help" >/dev/null
# tavrik_bench_cloud serves a Station fleet on 127.0.0.1 and points
# TAVRIK_SERVER, TAVRIK_API_KEY and SSL_CERT_FILE at it for hyperfine's runs.
# curl fetching one page over TLS from the same server is the yardstick of
# a command's first call.
cloudjson="$tmp/cloud.json"
"$cloud" bash -c 'exec hyperfine --warmup 5 --runs 100 -N --export-json "$1" \
  "$2 --version" "$2 station list" \
  "curl -sS -o /dev/null --cacert $SSL_CERT_FILE https://$TAVRIK_SERVER/"' \
  bench "$cloudjson" "$bin" >/dev/null
/usr/bin/python3 - "$json" "$cloudjson" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["mean"]
for r in results:
    print(f'{r["command"]:<40} {r["mean"]*1000:8.3f} ms  x{r["mean"]/base:6.1f}')
version, listing, curl = json.load(open(sys.argv[2]))["results"]
print(f'{listing["command"]:<40} {listing["mean"]*1000:8.3f} ms  '
      f'x{listing["mean"]/version["mean"]:6.1f} of --version ({version["mean"]*1000:.3f} ms)')
print(f'{listing["command"]:<40} {listing["mean"]*1000:8.3f} ms  '
      f'x{listing["mean"]/curl["mean"]:6.2f} of curl over TLS ({curl["mean"]*1000:.3f} ms)')
PY
