#pragma once
// Heap accounting for the memory lines: every allocation carries its size in a
// 16-byte header (an over-aligned one just below its aligned block). Include it
// from exactly one file of a benchmark program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void count_in(std::size_t size) {
    const std::int64_t now = g_heap_now.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void* counted_alloc(std::size_t size) {
    void* block = std::malloc(size + 16);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    count_in(size);
    return static_cast<char*>(block) + 16;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - 16;
    g_heap_now.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
    std::free(block);
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t alignment) {
    const std::size_t a = std::max<std::size_t>(static_cast<std::size_t>(alignment), 16);
    void* block = std::aligned_alloc(a, (size + a + a - 1) / a * a);
    if (block == nullptr) throw std::bad_alloc();
    char* p = static_cast<char*>(block) + a;
    *reinterpret_cast<std::size_t*>(p - 16) = size;
    count_in(size);
    return p;
}

void counted_aligned_free(void* p, std::align_val_t alignment) noexcept {
    if (p == nullptr) return;
    const std::size_t a = std::max<std::size_t>(static_cast<std::size_t>(alignment), 16);
    g_heap_now.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16)));
    std::free(static_cast<char*>(p) - a);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_aligned_alloc(size, a); }
void operator delete(void* p, std::align_val_t a) noexcept { counted_aligned_free(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { counted_aligned_free(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { counted_aligned_free(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { counted_aligned_free(p, a); }

namespace {
struct HeapRun {
    double seconds;     // the fastest run
    std::int64_t kept;  // heap the last run left, from before its `prepare`
    std::int64_t peak;  // the last run's peak above that
};

// `runs` runs of timed(prepare()), only `timed` on the clock; what `prepare`
// made lives until its run's figures are taken.
template <class Prepare, class Timed>
HeapRun heap_runs(int runs, Prepare&& prepare, Timed&& timed) {
    HeapRun out{1e300, 0, 0};
    for (int r = 0; r < runs; ++r) {
        const std::int64_t before = g_heap_now.load();
        g_heap_peak.store(before);
        auto prepared = prepare();
        const auto t0 = std::chrono::steady_clock::now();
        timed(prepared);
        out.seconds = std::min(out.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        out.kept = g_heap_now.load() - before;
        out.peak = g_heap_peak.load() - before;
    }
    return out;
}
}  // namespace
