#!/bin/sh
# The whole pytest suite against an ASan + UBSan build of the module.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/asan-python"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTORAL_PYTHON=ON -DKESTORAL_TESTS=OFF \
  -DKESTORAL_SANITIZE=address,undefined >/dev/null
cmake --build "$build"

# python3 is not instrumented: the runtimes go in first, and PYTHONMALLOC=malloc
# sends every Python object through ASan's allocator, so that heap errors on them
# are caught and LeakSanitizer sees the pointers they hold.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# allocator_may_return_null: a huge malloc (NumPy's) fails with MemoryError as it
# would unsanitized. Leaks are not checked at exit: every interpreter, subprocesses
# of the tests included, leaves ~150 kB of CPython's own objects unfreed at
# shutdown; the check runs in-process instead (tools/pytest-leak-check.py).
ASAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:leak_check_at_exit=0"
LSAN_OPTIONS="suppressions=$top/tools/lsan.supp:print_suppressions=0"
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# KESTORAL_SANITIZED: fewer Hypothesis examples, and the tests that need a failed
# operator new to raise (ASan's aborts instead) skip themselves.
export LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
export PYTHONMALLOC=malloc PYTHONPATH="$build/python" KESTORAL_SANITIZED=1
cd "$top"

python3 tools/pytest-leak-check.py ${PYTEST_FLAGS:--q} -p no:cacheprovider tests/python
