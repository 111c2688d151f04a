#!/usr/bin/env bash
# Builds the user project against ordtest both ways and checks that ctest
# passes december.txt and fails wrong-order.txt, showing why:
#   tests/user_project/check.sh SOURCE_TREE INSTALL_PREFIX SCRATCH
set -euo pipefail
source_tree=$1 prefix=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
for way in package fetch; do
  build="$scratch/user-$way"
  if [ "$way" = package ]; then
    cmake -S "$here" -B "$build" -G Ninja -DORDTEST_FROM=package -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  else
    # and with clang, as another user would build it
    CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DORDTEST_FROM="$source_tree" >/dev/null
  fi
  cmake --build "$build" >/dev/null
  out=$(ctest --test-dir "$build" --output-on-failure 2>&1 || true)
  echo "$out" | grep -E 'Test +#|tests passed|check 1'
  echo "$out" | grep -qE 'orders-test/december.txt \.+ +Passed'
  echo "$out" | grep -qE 'orders-test/wrong-order.txt \.+\*+Failed'
  echo "$out" | grep -qF 'check 1 (line 5): SearchByDateOrdering 0 9 (line 4) against entry 1 (line 1): value 1 differs'
  echo "$out" | grep -qF '50% tests passed, 1 tests failed out of 2'
  # Only the user's tests: none of ordtest's own.
  [ "$(ctest --test-dir "$build" -N | grep -cE 'Test +#')" -eq 2 ] || { echo "ordtest's own tests came in"; exit 1; }
  echo "user project ($way): as expected"
done
