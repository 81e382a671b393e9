/* Preloaded into a test's child interpreter: the wall clock (CLOCK_REALTIME) reads an
 * hour ahead of the clock the system waits on, as right after a step back of an hour.
 * A wait whose deadline is computed from it lasts an hour longer than asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <time.h>

typedef int (*gettime_fn)(clockid_t, struct timespec*);

int clock_gettime(clockid_t clock, struct timespec* now) {
    static _Atomic(gettime_fn) real;
    gettime_fn next = atomic_load(&real);
    if (next == NULL) {
        next = (gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        if (next == NULL) {
            errno = ENOSYS;
            return -1;
        }
        atomic_store(&real, next);
    }
    int result = next(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += 3600;
    return result;
}
