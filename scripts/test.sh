#!/usr/bin/env bash
# Builds everything and runs every test: unit tests (CTest), page-script tests (headless Chromium)
# and end-to-end tests (the real program under Xvfb). Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

build=${ORSEL_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
logs="$build/test-logs"
mkdir -p "$logs"

count_ctest() {  # "100% tests passed, 0 tests failed out of 42"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    grep -q 'No tests were found' "$1" && return 0
    failed=$((failed + 1)); return 0
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

count_node() {  # TAP summary: "# pass N" / "# fail N"
  local p f
  p=$(grep -E '^# pass [0-9]+' "$1" | tail -n 1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$1" | tail -n 1 | awk '{print $3}')
  if [ -z "$p" ]; then failed=$((failed + 1)); return 0; fi
  passed=$((passed + p))
  failed=$((failed + ${f:-0}))
}

# CMake's default generator (Unix Makefiles) builds too, from a clean folder: the smallest target
# that compiles a generated source shows that generation comes before compilation there.
echo "== default generator"
gen=$(mktemp -d)
if cmake -S . -B "$gen" -DORSEL_TESTS=OFF -DORSEL_BENCH=OFF >"$logs/default-generator.log" 2>&1 &&
  cmake --build "$gen" --target orsel_shell_script >>"$logs/default-generator.log" 2>&1; then
  echo "default generator: built"
  passed=$((passed + 1))
else
  echo "default generator: FAILED (see $logs/default-generator.log)"
  failed=$((failed + 1))
fi
rm -rf "$gen"

echo "== unit tests"
ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)" 2>&1 | tee "$logs/unit.log"
count_ctest "$logs/unit.log"

if [ -d tests/page ] && ls tests/page/*.test.mjs >/dev/null 2>&1; then
  echo "== page tests"
  (cd tests/page && node --test --test-reporter=tap .) 2>&1 | tee "$logs/page.log"
  count_node "$logs/page.log"
fi

if [ -d tests/e2e ] && ls tests/e2e/*.test.mjs >/dev/null 2>&1; then
  echo "== end-to-end tests"
  (cd tests/e2e && ORSEL_BUILD_DIR="$build" node --test --test-reporter=tap \
      --test-concurrency="${ORSEL_E2E_JOBS:-4}" .) 2>&1 | tee "$logs/e2e.log"
  count_node "$logs/e2e.log"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
