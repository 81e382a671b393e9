#pragma once
// Heap accounting for the memory lines: every allocation carries its size in a
// 16-byte header (an over-aligned one just below its aligned block). Include it
// from exactly one file of a benchmark program.
#include <algorithm>
#include <atomic>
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

