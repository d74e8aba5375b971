#!/usr/bin/env bash
# Fuzzes the record reader with libFuzzer (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
# Not part of the build or of test.sh; needs the build's generated headers (build/generated).
#   bash scripts/fuzz.sh [seconds per target, default 60] [target: wevo_config | params | all]
# Builds into build-fuzz/, keeps the growing corpus there, and leaves any crash input there too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
which=${2:-all}
out="$root/build-fuzz"
mkdir -p "$out"

cxx=$(command -v clang++-14 || command -v clang++)
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$root/tools" -I"$root/build/generated")

# What the record reader itself needs.
reader="src/app/config/record_reader.cpp src/app/config/json_string.cpp src/shell/sys/utf8.cpp src/shell/sys/base64.cpp"
declare -A sources=(
  [wevo_config]="$reader src/app/config/wevo_config.cpp"
  [params]="$reader src/app/downloads/params.cpp"
)
targets=(wevo_config params)
[ "$which" = all ] || targets=("$which")

status=0
for target in "${targets[@]}"; do
  [ -n "${sources[$target]:-}" ] || { echo "unknown target: $target"; exit 2; }
  srcs=()
  for s in ${sources[$target]}; do srcs+=("$root/$s"); done
  echo "== building $target"
  "$cxx" "${flags[@]}" "$root/tests/fuzz/${target}_fuzz.cpp" "${srcs[@]}" -o "$out/${target}_fuzz"

  corpus="$out/corpus-$target"
  mkdir -p "$corpus" "$out/crashes-$target"
  cp "$root"/tests/fuzz/corpus/"$target"/* "$corpus"/
  [ "$target" = wevo_config ] && cp "$root/config/wevo.json" "$corpus/built_in.json"

  echo "== fuzzing $target for ${seconds}s"
  if ! (cd "$out" && "./${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
          -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/crashes-$target/" \
          "$corpus" 2>&1 | tail -n 25); then
    status=1
  fi
done
exit $status
