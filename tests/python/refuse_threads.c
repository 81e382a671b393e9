/* Preloaded into a test's child interpreter: pthread_create succeeds
 * REFUSE_THREADS_AFTER times, then fails with EAGAIN, as on a system out of threads.
 * Without the variable every creation goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long successes_left = -1; /* below 0: no limit */

__attribute__((constructor)) static void read_limit(void) {
    const char* text = getenv("REFUSE_THREADS_AFTER");
    if (text != NULL && *text != '\0') atomic_store(&successes_left, strtol(text, NULL, 10));
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
    static _Atomic(create_fn) real;
    create_fn next = atomic_load(&real);
    if (next == NULL) {
        next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
        if (next == NULL) return EAGAIN;
        atomic_store(&real, next);
    }
    long left = atomic_load(&successes_left);
    while (left >= 0) {
        if (left == 0) return EAGAIN;
        if (atomic_compare_exchange_weak(&successes_left, &left, left - 1)) break;
    }
    return next(thread, attributes, body, argument);
}
