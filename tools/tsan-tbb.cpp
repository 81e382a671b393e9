// Tells ThreadSanitizer how oneTBB hands work between threads, for the TSan run
// of the C++ tests only (tools/test-tsan.sh preloads it).
//
// Debian's libtbb is not instrumented, so TSan never sees the atomics with which
// it passes a task to a worker, reports that the task finished, or recycles task
// memory: every parallel_for would look like a race. Hiding those reports with
// suppressions would hide races in our own loop bodies too (their frames are all
// inlined into tbb:: templates), so instead the hand-offs become TSan
// acquire/release edges and every remaining report is a real one:
//  - the headers, built with TBB_USE_PROFILING_TOOLS=2, announce spawn ("releasing"
//    the task), task completion ("releasing" the wait context) and the end of a
//    wait ("acquired"), through r1::call_itt_notify, which libtbb hands on to the
//    ITT collector named by INTEL_LIBITTNOTIFY64: this library;
//  - libtbb's own notifications (ITT group "sync") reach the same collector;
//  - a wait ends when libtbb sees the wait context's count reach zero; the last
//    decrement was an instrumented atomic in our code, so after r1::wait and
//    r1::execute_and_wait return the waiter acquires that counter; also when they
//    throw what a task threw, which they do once every task of the wait has ended;
//  - task memory goes back to a pool in libtbb and comes out for the next task on
//    another thread: r1::deallocate releases the block, r1::allocate acquires it.
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}

namespace tbb::detail {
namespace d1 {
class small_object_pool;
struct execution_data;
class task;
class task_group_context;
class wait_context;
}  // namespace d1

namespace r1 {
namespace {
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// d1::wait_context is {std::uint64_t m_version_and_traits; std::atomic<std::uint64_t> m_ref_count;}.
void acquire_count(d1::wait_context& wc) {
    __tsan_acquire(reinterpret_cast<char*>(&wc) + sizeof(std::uint64_t));
}

// Acquires the counter when the wait returns or throws.
struct CountAcquirer {
    d1::wait_context& wc;
    ~CountAcquirer() { acquire_count(wc); }
};
}  // namespace

[[gnu::visibility("default")]] void wait(d1::wait_context& wc, d1::task_group_context& ctx) {
    using F = void (*)(d1::wait_context&, d1::task_group_context&);
    static const F real = next<F>("_ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE");
    const CountAcquirer acquirer{wc};
    real(wc, ctx);
}

[[gnu::visibility("default")]] void execute_and_wait(d1::task& t, d1::task_group_context& t_ctx,
                                                     d1::wait_context& wc, d1::task_group_context& w_ctx) {
    using F = void (*)(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&);
    static const F real =
        next<F>("_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
    const CountAcquirer acquirer{wc};
    real(t, t_ctx, wc, w_ctx);
}

[[gnu::visibility("default")]] void* allocate(d1::small_object_pool*& pool, std::size_t bytes,
                                              const d1::execution_data& ed) {
    using F = void* (*)(d1::small_object_pool*&, std::size_t, const d1::execution_data&);
    static const F real = next<F>("_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE");
    void* block = real(pool, bytes, ed);
    __tsan_acquire(block);
    return block;
}

[[gnu::visibility("default")]] void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
    using F = void* (*)(d1::small_object_pool*&, std::size_t);
    static const F real = next<F>("_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
    void* block = real(pool, bytes);
    __tsan_acquire(block);
    return block;
}

[[gnu::visibility("default")]] void deallocate(d1::small_object_pool& pool, void* block, std::size_t bytes,
                                               const d1::execution_data& ed) {
    using F = void (*)(d1::small_object_pool&, void*, std::size_t, const d1::execution_data&);
    static const F real = next<F>("_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE");
    __tsan_release(block);
    real(pool, block, bytes, ed);
}

[[gnu::visibility("default")]] void deallocate(d1::small_object_pool& pool, void* block, std::size_t bytes) {
    using F = void (*)(d1::small_object_pool&, void*, std::size_t);
    static const F real = next<F>("_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm");
    __tsan_release(block);
    real(pool, block, bytes);
}
}  // namespace r1
}  // namespace tbb::detail

// The ITT collector side: the entry points libtbb looks up by name.
extern "C" {
[[gnu::visibility("default")]] int __itt_api_version() { return 1; }
[[gnu::visibility("default")]] void __itt_sync_acquired(void* addr) { __tsan_acquire(addr); }
[[gnu::visibility("default")]] void __itt_sync_releasing(void* addr) { __tsan_release(addr); }
}
