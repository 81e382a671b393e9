#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/, replays the committed regression
# inputs, then fuzzes every harness for FUZZ_SECONDS seconds (all at once).
# Logs, corpora and crash inputs stay under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
out=build/fuzz
mkdir -p "$out/logs"

if ! { cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-19 \
         -DKESTORAL_FUZZ=ON -DKESTORAL_PYTHON=OFF -DKESTORAL_TESTS=OFF &&
       cmake --build "$out"; } >"$out/logs/build.log" 2>&1; then
  tail -n 40 "$out/logs/build.log"
  echo "fuzz: build failed (log: $out/logs/build.log)"
  exit 1
fi
rm -rf "$out/seeds"
python3 fuzz/make_seeds.py "$out/seeds"

# The build root has no llvm-symbolizer; addr2line names the frames instead.
symbolizer=$(command -v llvm-symbolizer || command -v addr2line || true)
symbolize=${symbolizer:+allow_addr2line=1:external_symbolizer_path=$symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-$symbolize}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1${symbolize:+:$symbolize}}

# harness  seeds  max_len  rss_mb  dictionary
# The TIFF loaders may legitimately size a 2 GiB frame (16384 x 16384 bytes
# widened to doubles), so their limits sit above that.
harnesses=(
  "float_fuzzer      float      256    2048 fuzz/float.dict"
  "poni_text_fuzzer  poni_text  20000  2048 fuzz/poni.dict"
  "d_spacing_fuzzer  d_spacing  20000  2048 fuzz/float.dict"
  "tiff_image_fuzzer tiff       8192   3072 -"
  "tiff_mask_fuzzer  tiff       8192   3072 -"
)

failed=0
report() {  # name log rc
  if [ "$3" -eq 0 ]; then
    local stats
    stats=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$2" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /; s/ (lim|exec\/s|rss|L|MS):.*//') || true
    echo "fuzz $1: ok${stats:+ ($stats)}"
  else
    failed=1
    echo "fuzz $1: FAILED (exit $3, log: $2)"
    grep -E 'ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written' "$2" | head -n 10 || true
    tail -n 25 "$2"
  fi
}

# Every committed regression input must pass.
for entry in "${harnesses[@]}"; do
  read -r name _ _ rss _ <<<"$entry"
  dir=fuzz/regressions/${name%_fuzzer}
  [ -d "$dir" ] || continue
  mapfile -t inputs < <(find "$dir" -type f | sort)
  [ "${#inputs[@]}" -gt 0 ] || continue
  log=$out/logs/${name%_fuzzer}-regressions.log
  rc=0
  "$out/$name" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -timeout=10 "${inputs[@]}" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $name: ${#inputs[@]} regression inputs pass"
  else
    report "$name regressions" "$log" "$rc"
  fi
done

pids=()
for entry in "${harnesses[@]}"; do
  read -r name seeds max_len rss dict <<<"$entry"
  corpus=$out/corpus/${name%_fuzzer}
  artifacts=$out/artifacts/${name%_fuzzer}
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss" -malloc_limit_mb="$rss"
        -timeout=10 -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ "$dict" = - ] || args+=(-dict="$dict")
  "$out/$name" "${args[@]}" "$corpus" "$out/seeds/$seeds" >"$out/logs/${name%_fuzzer}.log" 2>&1 &
  pids+=("$!")
done
i=0
for entry in "${harnesses[@]}"; do
  read -r name _ <<<"$entry"
  rc=0
  wait "${pids[$i]}" || rc=$?
  report "$name" "$out/logs/${name%_fuzzer}.log" "$rc"
  i=$((i + 1))
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: crash inputs are kept in $out/artifacts/"
  exit 1
fi
