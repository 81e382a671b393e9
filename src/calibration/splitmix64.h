#pragma once
// The seeded generator of the calibration searches. Results must not depend on any
// other random source, so every search owns one, seeded from its options.
#include <cstdint>

namespace kestoral::calibration {

class SplitMix64 {
public:
    explicit constexpr SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    constexpr std::uint64_t next() noexcept {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // An index below n (n > 0), modulo bias left as it is: the draw sequence is part of the results.
    constexpr std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }

    constexpr std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace kestoral::calibration
