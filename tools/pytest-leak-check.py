"""Runs pytest in this interpreter, then LeakSanitizer over what is left unreachable.

The check runs before interpreter shutdown, so only memory that nothing points to
any more is reported; what CPython leaves unfreed at exit is not looked at.
CPython is built without frame pointers, so the stack of an allocation made
inside the interpreter stops there and cannot be told apart from CPython's own
(a suppression rule matching the interpreter would match every report, ours
included). Only reports with a frame in our module count. A Python object leaked
through a reference-count error in our module therefore goes unseen here; the
resource tests catch those through memory and reference counts.
"""

import ctypes
import gc
import os
import re
import sys
import tempfile

import pytest


def leak_report():
    check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    with tempfile.TemporaryFile() as out:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(out.fileno(), 2)
        try:
            check()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        out.seek(0)
        return out.read().decode(errors="replace")


def leaks_of_ours(report):
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", report)
    return [b.strip() for b in blocks if re.match(r"(Direct|Indirect) leak of ", b) and "kestoral" in b]


def main():
    status = int(pytest.main(sys.argv[1:]))
    gc.collect()
    leaks = leaks_of_ours(leak_report())
    for block in leaks:
        print(block + "\n", file=sys.stderr)
    if leaks:
        print(f"LeakSanitizer: {len(leaks)} leak(s) with a frame in the module", file=sys.stderr)
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main())
