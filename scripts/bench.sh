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
# plus cat, and against a bare gRPC reader of the same stream plus cat;
# then `spi transfer` of 4 KiB, sent and printed back as hex, against `station list`;
# then `tunnel` through a loopback fake Station against a chain of two socat
# relays (the same number of hops): iperf3 throughput each way, one-byte
# echo round trips (p50, p99), resident memory after gigabytes against after
# 256 MiB each way, and threads per idle connection against the five a connection may
# have (handler, watcher, keep-alive, two copy tasks);
# then `uart tunnel` through a loopback fake Station whose UART echoes, with
# pyserial writing 1 MiB (without and with many 0xFF bytes) and reading it
# back, and one-byte round trips (p50), against the same pyserial program on
# a plain TCP echo behind a chain of two socat relays;
# then `stepper status` and a `stepper move --wait` of 20 polls 1ms apart, against
# `station list`;
# then `task data` against `--version`;
# then a 4 KiB paste into the console of `shell` until the fake Station has it,
# against one 4 KiB SendInput through the same relay.
#
# TAVRIK_BUILD_DIR names the build folder (default build, under the tree;
# a relative name is taken under the tree). The default folder is built by
# scripts/build.sh; any other must have been configured already and is
# built with cmake --build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVRIK_BUILD_DIR:-build}"
case "$build" in
  /*) dir="$build" ;;
  *) dir="$root/$build" ;;
esac
targets=(tavrik tavrik_bench_cloud tavrik_bench_console tavrik_bench_activity
  tavrik_bench_tunnel tavrik_bench_shell tavrik_bench_reader tavrik_bench_uart)
if [ "$dir" = "$root/build" ]; then
  "$root/scripts/build.sh" --target "${targets[@]}" >&2
else
  cmake --build "$dir" --target "${targets[@]}" >&2
fi
bin="$dir/cli/cmd/tavrik/tavrik"
cloud="$dir/cli/cmd/tavrik/tavrik_bench_cloud"
console="$dir/cli/cmd/tavrik/tavrik_bench_console"
activity="$dir/cli/cmd/tavrik/tavrik_bench_activity"
tunnelfake="$dir/cli/cmd/tavrik/tavrik_bench_tunnel"
shellbench="$dir/cli/cmd/tavrik/tavrik_bench_shell"
reader="$dir/cli/cmd/tavrik/tavrik_bench_reader"
uartfake="$dir/cli/cmd/tavrik/tavrik_bench_uart"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export TAVRIK_CONFIG_DIR="$tmp" HOME="$tmp"
unset TAVRIK_API_KEY TAVRIK_ENDPOINT
json="$tmp/result.json"
# Start-up takes a millisecond or two: on a busy machine the scheduler's
# delays would swamp it, so the runs get a real-time priority where allowed.
realtime=()
if chrt -f 50 true 2>/dev/null; then realtime=(chrt -f 50); fi
"${realtime[@]}" hyperfine --warmup 10 --runs 300 -N --export-json "$json" \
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
# 4096 bytes as 8192 hex digits on the command line; the same number come
# back through the cloud's relay and are printed as hex pairs.
hex4k="$(/usr/bin/python3 -c 'print(bytes(range(256)).hex() * 16)')"
spijson="$tmp/spi.json"
"$cloud" bash -c 'exec hyperfine --warmup 5 --runs 100 -N --export-json "$2" \
  "$1 station list" "$1 spi dut.spi0 transfer $3"' bench "$bin" "$spijson" "$hex4k" >/dev/null
# One session each (Open, the calls, Close through the cloud's relay); the move
# covers 8000 microsteps at 400 a poll, so its wait polls GetState 20 times.
stepperjson="$tmp/stepper.json"
"$cloud" bash -c 'exec hyperfine --warmup 3 --runs 40 -N --export-json "$2" \
  "$1 station list" "$1 stepper axis0 status" \
  "$1 stepper axis0 move --by 8000 --wait --interval 1ms"' bench "$bin" "$stepperjson" >/dev/null
/usr/bin/python3 - "$json" "$cloudjson" "$datajson" "$gpiojson" "$importjson" "$watchjson" \
  "$spijson" "$stepperjson" <<'PY'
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
listing, transfer = json.load(open(sys.argv[7]))["results"]
print(f'{"spi transfer of 4 KiB":<40} {transfer["mean"]*1000:8.3f} ms  '
      f'x{transfer["mean"]/listing["mean"]:6.2f} of station list ({listing["mean"]*1000:.3f} ms)')
listing, status, move = json.load(open(sys.argv[8]))["results"]
for name, run in (("stepper status", status), ("stepper move --wait, 20 polls of 1ms", move)):
    print(f'{name:<40} {run["mean"]*1000:8.3f} ms  '
          f'x{run["mean"]/listing["mean"]:6.2f} of station list ({listing["mean"]*1000:.3f} ms)')
PY
"$console" frame
"$console" flood "$bin"
# tavrik_bench_tunnel serves the Station list and PortForwardService over
# TLS; each Forward dials its loopback target, as a Station would.
"$tunnelfake" /usr/bin/python3 - "$bin" <<'PY'
import json, os, socket, statistics, subprocess, sys, time
tavrik = sys.argv[1]
procs = []

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def listening(port):
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).readlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[1].endswith(want):
                return True
    return False

def start(args):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p

def wait_listening(port):
    end = time.time() + 10
    while not listening(port):
        if time.time() > end:
            sys.exit(f"nothing listens on {port}")
        time.sleep(0.01)

def socat_chain(target):
    middle, entry = free_port(), free_port()
    start(["socat", f"TCP-LISTEN:{middle},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{target}"])
    start(["socat", f"TCP-LISTEN:{entry},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{middle}"])
    wait_listening(middle)
    wait_listening(entry)
    return entry

def tunnel(target):
    entry = free_port()
    p = start([tavrik, "tunnel", f"127.0.0.1:{target}", str(entry), "--station", "lab-0"])
    wait_listening(entry)
    return entry, p

def iperf(port, reverse, seconds=3):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8

def round_trips(port, n=5000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for i in range(n + 200):
        t = time.perf_counter_ns()
        s.sendall(b"x")
        if s.recv(1) != b"x":
            sys.exit("the echo broke")
        if i >= 200:
            times.append(time.perf_counter_ns() - t)
    s.close()
    times.sort()
    return times[len(times) // 2] / 1000, times[int(len(times) * 0.99)] / 1000

def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

try:
    iperf_port, echo_port = free_port(), free_port()
    start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)])
    start(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,fork,reuseaddr", "PIPE"])
    wait_listening(iperf_port)
    wait_listening(echo_port)
    chain_iperf, chain_echo = socat_chain(iperf_port), socat_chain(echo_port)
    tun_iperf, tun = tunnel(iperf_port)
    tun_echo, tun2 = tunnel(echo_port)

    # 256 MiB each way first: the streams' windows and buffers reach their
    # full size.
    for way in ([], ["-R"]):
        subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(tun_iperf), "-n", "256M"] + way,
                       capture_output=True, check=True)
    small = status(tun.pid, "VmRSS")
    rows = []
    for name, reverse in (("to the target", False), ("from the target", True)):
        chain, through = iperf(chain_iperf, reverse), iperf(tun_iperf, reverse)
        rows.append((f"tunnel throughput {name}", f"{through / 2**20:8.0f} MiB/s",
                     through / chain, f"of socat chain ({chain / 2**20:.0f} MiB/s)"))
    large = status(tun.pid, "VmRSS")
    (c50, c99), (t50, t99) = round_trips(chain_echo), round_trips(tun_echo)
    rows.append(("tunnel 1-byte echo round trip p50", f"{t50:8.1f} us", t50 / c50,
                 f"of socat chain ({c50:.1f} us)"))
    rows.append(("tunnel 1-byte echo round trip p99", f"{t99:8.1f} us", t99 / c99,
                 f"of socat chain ({c99:.1f} us)"))
    rows.append(("tunnel memory after iperf3 runs", f"{large / 1024:8.1f} MiB", large / small,
                 f"of after 256 MiB each way ({small / 1024:.1f} MiB)"))

    # Idle connections: one opened first, so gRPC's own threads are counted out.
    first = socket.create_connection(("127.0.0.1", tun_echo))
    first.sendall(b"x"); first.recv(1)
    base = status(tun2.pid, "Threads")
    idle = []
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", tun_echo))
        s.sendall(b"x"); s.recv(1)
        idle.append(s)
    time.sleep(0.5)
    per = (status(tun2.pid, "Threads") - base) / 50
    rows.append(("tunnel threads per idle connection", f"{per:8.1f}     ", per / 5,
                 "of the five a connection may have"))
    for s in idle + [first]:
        s.close()
    for name, value, ratio, what in rows:
        print(f"{name:<40} {value}  x{ratio:6.2f} {what}")
finally:
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()
PY
# tavrik_bench_uart serves the Station list, peripheral sessions and a UART
# stream that sends back every data frame, over TLS. pyserial's RFC 2217
# client through the tunnel is timed against the same client on the socat
# chain, whose first relay answers the client's Telnet and RFC 2217 requests
# (a plain echo cannot: the client would not open) and passes the data on.
# That client decodes Telnet a byte at a time in Python, so a plain socket
# client that does the escaping itself times the tunnel's own share, against
# the same bytes on the chain.
"$uartfake" /usr/bin/python3 - "$bin" <<'PY'
import random, socket, statistics, subprocess, sys, threading, time
import serial
tavrik = sys.argv[1]
procs = []
OFFERS = 18  # the Telnet options a tunnel client gets first

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def wait_connectable(port):
    end = time.time() + 10
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit(f"nothing listens on {port}")

def start(args):
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p

def socat_chain():
    echo, middle, entry = free_port(), free_port(), free_port()
    start(["socat", f"TCP-LISTEN:{echo},bind=127.0.0.1,fork,reuseaddr", "PIPE"])
    start(["socat", f"TCP-LISTEN:{middle},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{echo}"])
    start(["socat", f"TCP-LISTEN:{entry},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{middle}"])
    for port in (echo, middle, entry):
        wait_connectable(port)
    return entry

# The chain's first relay, answering what pyserial's RFC 2217 client asks
# when it opens: each option request is granted, each port setting echoed
# under the server's code (the client's plus 100). Data, escaped 0xFF
# included, passes to the next relay unchanged, and back.
ANSWERING_RELAY = r"""
import socket, sys, threading
IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
GRANT = {WILL: DO, DO: WILL, WONT: DONT, DONT: WONT}

def serve(client, port):
    upstream = socket.create_connection(("127.0.0.1", port))
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lock = threading.Lock()
    def to_client(data):
        with lock:
            client.sendall(data)
    def back():
        while chunk := upstream.recv(1 << 16):
            to_client(chunk)
        client.shutdown(socket.SHUT_WR)
    threading.Thread(target=back, daemon=True).start()
    pending = b""
    while chunk := client.recv(1 << 16):
        data, pending = pending + chunk, b""
        if 0xFF not in data.replace(b"\xff\xff", b""):
            upstream.sendall(data)
            continue
        out, i = bytearray(), 0
        while (j := data.find(b"\xff", i)) >= 0:
            out += data[i:j]
            if j + 1 >= len(data):
                pending = data[j:]
                break
            c = data[j + 1]
            if c == IAC:
                out += b"\xff\xff"
                i = j + 2
            elif c in GRANT:
                if j + 2 >= len(data):
                    pending = data[j:]
                    break
                to_client(bytes((IAC, GRANT[c], data[j + 2])))
                i = j + 3
            elif c == SB:
                k = j + 2
                while k + 1 < len(data) and not (data[k] == IAC and data[k + 1] == SE):
                    k += 2 if data[k] == IAC else 1
                if k + 1 >= len(data):
                    pending = data[j:]
                    break
                body = data[j + 2:k]
                if len(body) >= 2:
                    to_client(bytes((IAC, SB, body[0], body[1] + 100)) + body[2:] + bytes((IAC, SE)))
                i = k + 2
            else:
                i = j + 2
        else:
            out += data[i:]
        upstream.sendall(out)
    upstream.shutdown(socket.SHUT_WR)

listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn, int(sys.argv[2])), daemon=True).start()
"""

def answering_chain():
    echo, middle, entry = free_port(), free_port(), free_port()
    start(["socat", f"TCP-LISTEN:{echo},bind=127.0.0.1,fork,reuseaddr", "PIPE"])
    start(["socat", f"TCP-LISTEN:{middle},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{echo}"])
    start([sys.executable, "-c", ANSWERING_RELAY, str(entry), str(middle)])
    for port in (echo, middle, entry):
        wait_connectable(port)
    return entry

def tunnel(*flags):
    # One client at a time: readiness is read from the listen table, not
    # by connecting.
    entry = free_port()
    start([tavrik, "uart", "console.uart0", "tunnel", str(entry), "--station", "lab-0", *flags])
    want = ":%04X" % entry
    end = time.time() + 10
    while not any(l.split()[3] == "0A" and l.split()[1].endswith(want)
                  for l in open("/proc/net/tcp").readlines()[1:]):
        if time.time() > end:
            sys.exit(f"uart tunnel does not listen on {entry}")
        time.sleep(0.01)
    return entry

def best(runs, measure):
    return max(measure() for _ in range(runs))

def pyserial_echo(url, data):
    s = serial.serial_for_url(url, timeout=120)
    t = time.perf_counter()
    writer = threading.Thread(target=s.write, args=(data,))
    writer.start()
    back = s.read(len(data))
    writer.join()
    t = time.perf_counter() - t
    s.close()
    time.sleep(0.1)  # the tunnel lets the last client go
    if back != data:
        sys.exit(f"{url}: {len(data) - len(back)} bytes lost or bytes reordered")
    return len(data) / t

def socket_echo(port, wire, skip):
    s = socket.create_connection(("127.0.0.1", port))
    got = b""
    while len(got) < skip:
        got += s.recv(skip - len(got))
    t = time.perf_counter()
    writer = threading.Thread(target=s.sendall, args=(wire,))
    writer.start()
    back = bytearray()
    while len(back) < len(wire):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        back += chunk
    writer.join()
    t = time.perf_counter() - t
    s.close()
    time.sleep(0.1)
    if bytes(back) != wire:
        sys.exit(f"port {port}: bytes lost or reordered")
    return (1 << 20) / t

def round_trip_p50(url, n=2000):
    s = serial.serial_for_url(url, timeout=5)
    times = []
    for i in range(n + 100):
        t = time.perf_counter_ns()
        s.write(b"x")
        if s.read(1) != b"x":
            sys.exit(f"{url}: the echo broke")
        if i >= 100:
            times.append(time.perf_counter_ns() - t)
    s.close()
    time.sleep(0.1)
    return statistics.median(times) / 1000

try:
    random.seed(1)
    payloads = (("no 0xFF", bytes(random.randrange(255) for _ in range(1 << 20))),
                ("half 0xFF", bytes(random.choice((0xFF, random.randrange(256)))
                                    for _ in range(1 << 20))))
    chain_port, rfc_port, raw_port = socat_chain(), tunnel(), tunnel("--raw")
    chain, raw = f"socket://127.0.0.1:{chain_port}", f"socket://127.0.0.1:{raw_port}"
    rfc = f"rfc2217://127.0.0.1:{rfc_port}"
    answering = f"rfc2217://127.0.0.1:{answering_chain()}"
    rows = []
    for name, data in payloads:
        base = best(2, lambda: pyserial_echo(answering, data))
        through = best(2, lambda: pyserial_echo(rfc, data))
        rows.append((f"uart tunnel pyserial 1 MiB, {name}", f"{through / 2**20:8.2f} MiB/s",
                     through / base, f"of pyserial on answering socat chain ({base / 2**20:.2f} MiB/s)"))
    for name, data in payloads:
        wire = data.replace(b"\xff", b"\xff\xff")
        base = best(3, lambda: socket_echo(chain_port, wire, 0))
        through = best(3, lambda: socket_echo(rfc_port, wire, OFFERS))
        rows.append((f"uart tunnel socket 1 MiB, {name}", f"{through / 2**20:8.2f} MiB/s",
                     through / base, f"of socat chain ({base / 2**20:.1f} MiB/s)"))
    data = payloads[1][1]
    base = best(3, lambda: pyserial_echo(chain, data))
    through = best(3, lambda: pyserial_echo(raw, data))
    rows.append(("uart tunnel --raw pyserial 1 MiB", f"{through / 2**20:8.2f} MiB/s",
                 through / base, f"of pyserial on socat chain ({base / 2**20:.1f} MiB/s)"))
    for name, url in (("uart tunnel 1-byte round trip p50", rfc),
                      ("uart tunnel --raw 1-byte round trip p50", raw)):
        base, through = round_trip_p50(chain), round_trip_p50(url)
        rows.append((name, f"{through:8.1f} us", through / base, f"of socat chain ({base:.1f} us)"))
    for name, value, ratio, what in rows:
        print(f"{name:<40} {value}  x{ratio:6.2f} {what}")
finally:
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()
PY
# `task data` recording one value with no collector answering (the record
# printed instead), against `--version`: what each step of a runbook script
# pays for the state file's lock, read and rewrite.
taskjson="$tmp/task.json"
TAVRIK_TASK_STATE="$tmp/task-state.json" TAVRIK_OTLP_ENDPOINT=http://127.0.0.1:9 \
  hyperfine --warmup 5 --runs 200 -N --export-json "$taskjson" \
  "$bin --version" "$bin task data v=1" >/dev/null
/usr/bin/python3 - "$taskjson" <<'PY'
import json, sys
version, data = json.load(open(sys.argv[1]))["results"]
print(f'{"task data v=1 (no collector)":<40} {data["mean"]*1000:8.3f} ms  '
      f'x{data["mean"]/version["mean"]:6.2f} of --version ({version["mean"]*1000:.3f} ms)')
PY
"$shellbench" paste "$bin"
