#!/usr/bin/env bash
# Builds the user project against ordtest both ways and checks that ctest
# passes december.txt and fails wrong-order.txt, showing why; then builds the
# component the other ways users write it (see CMakeLists.txt):
#   tests/user_project/check.sh SOURCE_TREE INSTALL_PREFIX SCRATCH
set -euo pipefail
source_tree=$1 prefix=$2 scratch=$3
here=$(cd "$(dirname "$0")" && pwd)

# Configures and builds variant ($1) from the source tree into $2; prints
# what the two steps said.
build_variant() {
  cmake -S "$here" -B "$2" -G Ninja -DORDTEST_FROM="$source_tree" -DORDERS_VARIANT="$1" 2>&1 &&
    cmake --build "$2" 2>&1
}

for way in package fetch; do
  build="$scratch/user-$way"
  if [ "$way" = package ]; then
    cmake -S "$here" -B "$build" -G Ninja -DORDTEST_FROM=package -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  else
    # and with clang, as another user would build it
    CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DORDTEST_FROM="$source_tree" >/dev/null
  fi
  cmake --build "$build" >/dev/null
  [ -s "$build/sample.ans" ] || { echo "ordtest::gen did not run"; exit 1; }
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

# variant | builds? | what the output must say
while IFS='|' read -r variant builds says; do
  build="$scratch/user-$variant"
  if out=$(build_variant "$variant" "$build"); then built=yes; else built=no; fi
  if [ "$built" != "$builds" ]; then
    echo "user project ($variant): built=$built, expected $builds"; echo "$out"; exit 1
  fi
  if [ -n "$says" ] && ! grep -qF -- "$says" <<<"$out"; then
    echo "user project ($variant): no '$says' in:"; echo "$out"; exit 1
  fi
  if [ "$built" = yes ]; then
    tested=$(ctest --test-dir "$build" 2>&1 || true)
    grep -qF '50% tests passed, 1 tests failed out of 2' <<<"$tested" ||
      { echo "user project ($variant): the cases did not run as expected"; echo "$tested"; exit 1; }
  fi
  echo "user project ($variant): as expected"
done <<'VARIANTS'
debug|yes|
alias|yes|
noexcept|no|passes on -fno-exceptions
signature|no|OrderMGMT needs std::vector<uint32_t> searchByDate(uint32_t, uint32_t)
samename|no|the target orders exists already
VARIANTS
