#!/bin/sh
# Runs every built fuzzer for a bounded time on a scratch copy of its seeds.
# Usage: run_all.sh BUILD_DIR SECONDS
set -eu
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
for fuzzer in "$build"/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer" _fuzz)
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  seeds="$here/corpus/$name"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "== $name: ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-$name-" "$work" 2>"$build/fuzz-$name.log"; then
    tail -40 "$build/fuzz-$name.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$name.log" || true
done
exit $status
