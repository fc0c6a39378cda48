#!/usr/bin/env bash
# Times tavrik's start-up against /bin/true, and `station list` against
# `--version` and against curl, with a loopback fake cloud answering both;
# then a full query answer (10000 rows by 20 columns) printed as a table,
# CSV and JSON against one `station list` plus cat writing the same output;
# then `gpio read` of one pin by name, its interface in the name cache,
# against `station list`;
# then `unit import --check` of a 100000-row CSV against Python's csv module
# reading the same file;
# then one 200x60 frame of the console, and 20 MiB of coloured log text
# through `connect` in tmux against tmux cat-ing the same text;
# then `peripheral watch` printing a stream of 10000 events, against `station list`
# plus cat, and against a bare gRPC reader of the same stream plus cat.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --target tavrik tavrik_bench_cloud tavrik_bench_console \
  tavrik_bench_activity tavrik_bench_reader >&2
bin="$root/build/cli/cmd/tavrik/tavrik"
cloud="$root/build/cli/cmd/tavrik/tavrik_bench_cloud"
console="$root/build/cli/cmd/tavrik/tavrik_bench_console"
activity="$root/build/cli/cmd/tavrik/tavrik_bench_activity"
reader="$root/build/cli/cmd/tavrik/tavrik_bench_reader"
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
# The answers in each form, made once, for cat to write.
query="$bin data query system.cpu.utilization --limit 10000 --since 1d"
"$cloud" bash -c 'for f in table csv json; do $1 --format $f > "$2/answer.$f"; done' \
  bench "$query" "$tmp"
datajson="$tmp/data.json"
"$cloud" bash -c 'exec hyperfine --warmup 3 --runs 40 -N --export-json "$1" \
  "$2 station list" "$3 --format table" "$3 --format csv" "$3 --format json" \
  "cat $4/answer.table" "cat $4/answer.csv" "cat $4/answer.json"' \
  bench "$datajson" "$bin" "$query" "$tmp" >/dev/null
# An account with a Station selected, and the name cache warmed by one run:
# the read then confirms the cached interface on its own session (Open,
# ListPins, ReadPin, Close through the cloud's relay).
(
  umask 077
  mkdir -p "$tmp/accounts/bench"
  printf 'accounts:\n  - name: bench\n    server: bench\n    issuer: ""\n    client_id: ""\n' \
    >"$tmp/accounts.yaml"
  printf 'bench\n' >"$tmp/active"
  printf '{"id":"st-bench","name":"lab-0"}\n' >"$tmp/accounts/bench/active-appliance"
)
gpiojson="$tmp/gpio.json"
"$cloud" bash -c '$1 gpio read cpu_pg >/dev/null && exec hyperfine --warmup 5 --runs 100 -N \
  --export-json "$2" "$1 station list" "$1 gpio read cpu_pg"' bench "$bin" "$gpiojson" >/dev/null
# 100000 units of the bench cloud's part Shield 1.2, quoted cells and CRLF
# ends included.
units="$tmp/units.csv"
/usr/bin/python3 - "$units" <<'PY'
import random, sys
random.seed(1)
with open(sys.argv[1], "w", newline="") as f:
    f.write("Serial No.,Modem,Size,Wi-Fi PSK,OK\r\n")
    for i in range(100000):
        modem = random.choice(["quectel", "sierra", '"u-blox, inc"'])
        f.write(f"SN-{i:06d},{modem},{i * 0.5},psk-{random.randrange(10**12):012d},"
                f"{random.choice(['true', 'false'])}\r\n")
PY
importjson="$tmp/import.json"
"$cloud" bash -c 'exec hyperfine --warmup 2 --runs 20 -N --export-json "$1" \
  "$2 unit import $3 --part Shield --revision 1.2 --check" \
  "/usr/bin/python3 -c \"import csv, sys; list(csv.reader(open(sys.argv[1])))\" $3"' \
  bench "$importjson" "$bin" "$units" >/dev/null
# tavrik_bench_activity streams 10000 events as fast as gRPC's server sends
# them, then ends the stream (so the watch exits 1: hyperfine -i).
# tavrik_bench_reader makes the watch's calls and drops each event: what
# the stream costs any client, the fake's pace included.
watch="$bin peripheral watch --station lab-1"
"$activity" bash -c '$1 > "$2/watch.txt" 2>/dev/null || true' bench "$watch" "$tmp"
watchjson="$tmp/watch.json"
"$activity" bash -c 'exec hyperfine -i --warmup 3 --runs 40 -N --export-json "$1" \
  "$2 station list" "$3" "cat $4/watch.txt" "$5"' \
  bench "$watchjson" "$bin" "$watch" "$tmp" "$reader" >/dev/null
/usr/bin/python3 - "$json" "$cloudjson" "$datajson" "$gpiojson" "$importjson" "$watchjson" <<'PY'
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
data = json.load(open(sys.argv[3]))["results"]
listing, forms, cats = data[0], data[1:4], data[4:7]
for name, run, cat in zip(("table", "csv", "json"), forms, cats):
    base = listing["mean"] + cat["mean"]
    print(f'{"data query 10000x20 --format " + name:<40} {run["mean"]*1000:8.3f} ms  '
          f'x{run["mean"]/base:6.2f} of station list + cat '
          f'({listing["mean"]*1000:.3f} + {cat["mean"]*1000:.3f} ms)')
listing, read = json.load(open(sys.argv[4]))["results"]
print(f'{"gpio read cpu_pg (name cached)":<40} {read["mean"]*1000:8.3f} ms  '
      f'x{read["mean"]/listing["mean"]:6.2f} of station list ({listing["mean"]*1000:.3f} ms)')
check, python = json.load(open(sys.argv[5]))["results"]
print(f'{"unit import --check 100000 rows":<40} {check["mean"]*1000:8.3f} ms  '
      f'x{check["mean"]/python["mean"]:6.2f} of python3 csv.reader ({python["mean"]*1000:.3f} ms)')
listing, run, cat, reader = json.load(open(sys.argv[6]))["results"]
base = listing["mean"] + cat["mean"]
print(f'{"peripheral watch, 10000 events":<40} {run["mean"]*1000:8.3f} ms  '
      f'x{run["mean"]/base:6.2f} of station list + cat '
      f'({listing["mean"]*1000:.3f} + {cat["mean"]*1000:.3f} ms)')
base = reader["mean"] + cat["mean"]
print(f'{"peripheral watch, 10000 events":<40} {run["mean"]*1000:8.3f} ms  '
      f'x{run["mean"]/base:6.2f} of a bare reader + cat '
      f'({reader["mean"]*1000:.3f} + {cat["mean"]*1000:.3f} ms)')
PY
"$console" frame
"$console" flood "$bin"
