#!/bin/sh
# The C++ tests under ThreadSanitizer. All of them: with TBB's hand-offs visible to
# TSan (tools/tsan-tbb.cpp) the whole set runs in seconds, and every parallel loop
# is covered, not only the tests that start threads themselves.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/tsan"

# TBB_USE_PROFILING_TOOLS=2: the TBB headers announce spawns and waits (see tsan-tbb.cpp).
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTORAL_PYTHON=OFF \
  -DKESTORAL_SANITIZE=thread -DCMAKE_CXX_FLAGS=-DTBB_USE_PROFILING_TOOLS=2 >/dev/null
cmake --build "$build"
# Built plain (its own code must not be instrumented), linked to the TSan runtime.
g++ -std=c++20 -O2 -fPIC -shared -Wall -Wextra -fsanitize=thread -o "$build/libtsan-tbb.so" "$top/tools/tsan-tbb.cpp"

tmp="$build/test-tmp"
mkdir -p "$tmp"
failed=0
ran=0
# From the sources, so that a stale binary of a removed test is not run.
for source in "$top"/tests/cpp/*_test.cpp; do
  test="$build/$(basename "$source" .cpp)"
  [ -x "$test" ] || continue  # left out of this build
  ran=$((ran + 1))
  log="$build/$(basename "$test").log"
  if env KESTORAL_TEST_TMP="$tmp" \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tools/tsan.supp" \
      LD_PRELOAD="$build/libtsan-tbb.so" \
      INTEL_LIBITTNOTIFY64="$build/libtsan-tbb.so" INTEL_ITTNOTIFY_GROUPS=sync \
      "$test" --gtest_brief=1 >"$log" 2>&1; then
    echo "tsan: $(basename "$test") ok"
  else
    echo "tsan: $(basename "$test") FAILED" >&2
    cat "$log" >&2
    failed=1
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "tsan: no test program was built (is GoogleTest installed?)" >&2
  exit 1
fi
exit $failed
