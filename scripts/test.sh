#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then
# builds and runs them again under the address and undefined-behaviour
# sanitizers. Around them, the builds off the scripted path: the generated
# code with Unix Makefiles, a configure for aarch64 and the program with
# clang++, each silent unless it fails. Each stage's name and time is
# printed as it ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

started=$SECONDS

# "12 min 3 s" for a number of seconds.
minutes() {
  if [ "$1" -ge 60 ]; then
    echo "$(($1 / 60)) min $(($1 % 60)) s"
  else
    echo "$1 s"
  fi
}

# timed <what> <command...>: runs the command and says how long it took,
# also when it fails.
timed() {
  local what="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "test.sh: $what: $(minutes $((SECONDS - start)))"
  else
    echo "test.sh: $what failed after $(minutes $((SECONDS - start)))" >&2
  fi
  return "$rc"
}

# step <what> <command...>: the command's output is shown only when it fails.
step() {
  local what="$1" log
  shift
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    echo "test.sh: $what failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# Make, unlike Ninja, creates no output folders: the generated code's must
# come from the configure. Each run configures afresh.
make_generated_code() {
  local dir="$root/build-make"
  rm -rf "$dir" &&
    cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$dir" --parallel "$jobs" --target tavrik_proto tavrik_proto_wkt
}

# Configure only: no aarch64 libraries here. Off x86-64 the program links
# OpenSSL itself instead of the forwarding functions.
configure_aarch64() {
  local dir="$root/build-aarch64"
  rm -rf "$dir" &&
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Linux \
      -DCMAKE_SYSTEM_PROCESSOR=aarch64 || return 1
  if [ -e "$dir/cli/internal/lazyssl/openssl_stubs.cpp" ]; then
    echo "the aarch64 configure chose the x86-64 OpenSSL forwarding functions"
    return 1
  fi
}

# The program alone, some 15 CPU minutes from a cold cache: the test
# programs would add more than CI on 2 cores has room for.
build_with_clang() {
  local dir="$root/build-clang" generator=()
  if command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    CXX=clang++ cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DTAVRIK_WERROR=ON || return 1
  fi
  cmake --build "$dir" --parallel "$jobs" --target tavrik
}

run_tests() {
  (cd "$1" && ctest --output-on-failure --parallel "$jobs" --timeout 600)
}

timed "installing packages" "$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root"
timed "the generated code built with Unix Makefiles" \
  step "the generated code built with Unix Makefiles" make_generated_code
timed "the configure for aarch64" step "the configure for aarch64" configure_aarch64
timed "the build" "$root/scripts/build.sh"
timed "the tests" run_tests "$root/build"
timed "the build with the sanitizers" "$root/scripts/build.sh" --sanitize
timed "the tests with the sanitizers" run_tests "$root/build-sanitize"
timed "the build with clang++" step "the build with clang++" build_with_clang
echo "test.sh: all passed in $(minutes $((SECONDS - started)))"
