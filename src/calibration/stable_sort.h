#pragma once
// The one sort of the calibration code. std::sort and std::stable_sort need a strict
// weak ordering, which `<` on doubles is not once a NaN appears; this merge sort
// only ever asks less(right, left) and is stable and well defined for any predicate.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace kestoral::calibration {

// The permutation that sorts indices 0 .. n-1 by less(i, j), equal keys in index order.
template <class Less>
std::vector<std::size_t> stable_sort_indices(std::size_t n, Less&& less) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n < 2) return order;
    std::vector<std::size_t> buffer(n);
    constexpr std::size_t kRun = 16;
    // Insertion sort of short runs: a later element moves left only past strictly greater ones.
    for (std::size_t start = 0; start < n; start += kRun) {
        const std::size_t end = std::min(start + kRun, n);
        for (std::size_t i = start + 1; i < end; ++i) {
            const std::size_t item = order[i];
            std::size_t j = i;
            while (j > start && less(item, order[j - 1])) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = item;
        }
    }
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t left = 0; left < n; left += 2 * width) {
            const std::size_t mid = std::min(left + width, n);
            const std::size_t right = std::min(left + 2 * width, n);
            std::size_t a = left;
            std::size_t b = mid;
            std::size_t out = left;
            while (a < mid && b < right) buffer[out++] = less(order[b], order[a]) ? order[b++] : order[a++];
            while (a < mid) buffer[out++] = order[a++];
            while (b < right) buffer[out++] = order[b++];
        }
        order.swap(buffer);
    }
    return order;
}

// Ascending by plain `<` on the keys; NaN is never less, so it stays where the merges leave it.
inline std::vector<std::size_t> stable_order_ascending(std::span<const double> keys) {
    return stable_sort_indices(keys.size(), [keys](std::size_t i, std::size_t j) { return keys[i] < keys[j]; });
}

// Descending: i before j when keys[i] > keys[j].
inline std::vector<std::size_t> stable_order_descending(std::span<const double> keys) {
    return stable_sort_indices(keys.size(), [keys](std::size_t i, std::size_t j) { return keys[i] > keys[j]; });
}

// The values taken in `order`.
template <class T>
std::vector<T> permuted(std::span<const T> values, const std::vector<std::size_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(values[i]);
    return out;
}

}  // namespace kestoral::calibration
