#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each of them, in parallel, for the
# given number of seconds:
#   fuzz/run.sh SECONDS [interpreter_fuzzer|reader_fuzzer|reply_parser_fuzzer...]
# New inputs go to build/fuzz/corpus/<fuzzer>; the seeds in fuzz/corpus stay
# as they are. Logs: build/fuzz/<fuzzer>.log; crashes: build/fuzz/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [FUZZER...]}
shift
fuzzers=("${@:-interpreter_fuzzer}")
[ "$#" -gt 0 ] || fuzzers=(interpreter_fuzzer reader_fuzzer reply_parser_fuzzer)
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORDTEST_BUILD_FUZZERS=ON -DORDTEST_BUILD_TESTS=OFF -DORDTEST_INSTALL=OFF >/dev/null
cmake --build "$build" --target "${fuzzers[@]}"
pids=()
for f in "${fuzzers[@]}"; do
  mkdir -p "$build/corpus/$f"
  "$build/fuzz/$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" \
    "$build/corpus/$f" "fuzz/corpus/${f%_fuzzer}" >"$build/$f.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "${fuzzers[$i]}: FAILED, see $build/${fuzzers[$i]}.log"
    status=1
  fi
  grep -E '^#[0-9]+.*(DONE|cov:)' "$build/${fuzzers[$i]}.log" | tail -1 | sed "s/^/${fuzzers[$i]}: /"
  grep -E 'stat::number_of_executed_units' "$build/${fuzzers[$i]}.log" | sed "s/^/${fuzzers[$i]}: /"
done
exit $status
