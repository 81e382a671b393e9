#pragma once
// Keys of the pixel-to-bin tables and the single-entry per-integrator slots that
// cache them.
//
// A slot stores the image shape next to the key, and a lookup hits only when both
// match: a table names pixels of one shape and must never reach an image of
// another. Tables are handed out as shared, immutable objects taken under the
// slot's read lock; the lock is released before the table is applied, so a thread
// that runs another integration of its pool while applying never waits on itself.
// A miss builds once for all the threads that miss together (SingleFlight), and a
// table is stored only whole: a build that fails or is cut short stores nothing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "lut/csr_lut.h"
#include "pool.h"
#include "radial_unit.h"
#include "rw_lock.h"
#include "single_flight.h"

namespace kestoral {

struct IntegratorState;
struct GeometryMaps;

// Floats in keys compare bit for bit: 0.0 and -0.0 differ, equal NaNs match.
inline bool same_bits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

enum class Lut1dKind : std::uint8_t { Counting, PixelSplit, Supersampled };

struct Lut1dKey {
    Lut1dKind kind = Lut1dKind::PixelSplit;
    std::optional<std::pair<double, double>> radial_range;
    std::uint64_t n_bins = 0;
    std::uint64_t n_ss = 0;  // Supersampled only; ignored by the other kinds
    RadialUnit unit{};

    friend bool operator==(const Lut1dKey& a, const Lut1dKey& b) {
        if (a.kind != b.kind || a.n_bins != b.n_bins || a.unit != b.unit) return false;
        if (a.kind == Lut1dKind::Supersampled && a.n_ss != b.n_ss) return false;
        if (a.radial_range.has_value() != b.radial_range.has_value()) return false;
        return !a.radial_range ||
               (same_bits(a.radial_range->first, b.radial_range->first) &&
                same_bits(a.radial_range->second, b.radial_range->second));
    }
};

enum class Lut2dKind : std::uint8_t {
    Counting = 0,
    PixelSplit = 1,
    Supersampled = 2,
    CountingAzimuthal = 3,
    PixelSplitAzimuthal = 4,
    SupersampledAzimuthal = 5,
};

inline bool lut2d_kind_has_pair(Lut2dKind kind) { return static_cast<std::uint8_t>(kind) >= 3; }
inline bool lut2d_kind_has_n_ss(Lut2dKind kind) {
    return kind == Lut2dKind::Supersampled || kind == Lut2dKind::SupersampledAzimuthal;
}

struct Lut2dKey {
    Lut2dKind kind = Lut2dKind::PixelSplit;
    RadialUnit unit{};
    std::uint64_t n_radial = 0;
    std::uint64_t n_azimuthal = 0;
    std::uint64_t n_ss = 0;            // supersampled kinds only
    double azimuthal_first = 0.0;      // kinds with a pair only
    double azimuthal_step = 0.0;       // kinds with a pair only

    friend bool operator==(const Lut2dKey& a, const Lut2dKey& b) {
        if (a.kind != b.kind || a.unit != b.unit || a.n_radial != b.n_radial || a.n_azimuthal != b.n_azimuthal)
            return false;
        if (lut2d_kind_has_n_ss(a.kind) && a.n_ss != b.n_ss) return false;
        if (lut2d_kind_has_pair(a.kind) &&
            !(same_bits(a.azimuthal_first, b.azimuthal_first) && same_bits(a.azimuthal_step, b.azimuthal_step)))
            return false;
        return true;
    }
};

// Read access to a cached table. It owns a share of the table, not the slot's
// lock: the table stays alive and unchanged for as long as the guard lives.
class LutGuard {
public:
    LutGuard(std::shared_ptr<const CsrLut> table, const char* empty_message)
        : table_(std::move(table)), empty_message_(empty_message) {}
    const CsrLut& table() const {
        if (!table_) throw InternalFault(empty_message_);
        return *table_;
    }
    const std::shared_ptr<const CsrLut>& shared() const { return table_; }

private:
    std::shared_ptr<const CsrLut> table_;
    const char* empty_message_;
};

struct Lut1dGuard : LutGuard {
    explicit Lut1dGuard(std::shared_ptr<const CsrLut> table)
        : LutGuard(std::move(table), "Lut1dGuard created without LUT being built") {}
};
struct Lut2dGuard : LutGuard {
    explicit Lut2dGuard(std::shared_ptr<const CsrLut> table)
        : LutGuard(std::move(table), "Lut2dGuard created without LUT being built") {}
};

template <class Key>
class LutCacheSlot {
public:
    explicit LutCacheSlot(const char* poisoned_message) : poisoned_message_(poisoned_message) {}

    // The cached table for (key, shape), or null.
    std::shared_ptr<const CsrLut> find(const Key& key, std::uint64_t rows, std::uint64_t cols) const {
        auto guard = content_.read(poisoned_message_);
        if (guard->table && guard->key && *guard->key == key && guard->rows == rows && guard->cols == cols)
            return guard->table;
        return nullptr;
    }

    // Stores a freshly built table unless an equal entry arrived meanwhile, and
    // returns the table the caller should use: the stored one in that case.
    std::shared_ptr<const CsrLut> store(const Key& key, std::uint64_t rows, std::uint64_t cols,
                                        std::shared_ptr<const CsrLut> table) const {
        std::shared_ptr<const CsrLut> released;  // freed after the lock is dropped
        auto guard = content_.write(poisoned_message_);
        if (guard->table && guard->key && *guard->key == key && guard->rows == rows && guard->cols == cols)
            return guard->table;
        released = std::exchange(guard->table, table);
        guard->key = key;
        guard->rows = rows;
        guard->cols = cols;
        guard.unlock();
        return table;
    }

    // Hit, or the table of the build of (key, shape) under way, or a build of this
    // thread's, outside any lock and stored with the re-check. `build` is called
    // with no lock held, in a context of its own, and runs none of the caller's
    // other tasks while it waits inside (build_whole).
    template <class Build>
    std::shared_ptr<const CsrLut> get_or_build(const Key& key, std::uint64_t rows, std::uint64_t cols,
                                               Build&& build) const {
        if (auto hit = find(key, rows, cols)) return hit;
        return flights_.run(Wanted{key, rows, cols}, [&] {
            // Stored by a build that ended after the lookup above.
            if (auto hit = find(key, rows, cols)) return hit;
            std::shared_ptr<const CsrLut> built = std::make_shared<const CsrLut>(build_whole(build));
            return store(key, rows, cols, std::move(built));
        });
    }

    void clear() const {
        std::shared_ptr<const CsrLut> released;
        auto guard = content_.write(poisoned_message_);
        released = std::move(guard->table);
        guard->table.reset();
        guard->key.reset();
        guard->rows = 0;
        guard->cols = 0;
        guard.unlock();
    }

    bool empty() const { return !content_.read(poisoned_message_)->table; }

private:
    struct Content {
        std::optional<Key> key;
        std::uint64_t rows = 0;
        std::uint64_t cols = 0;
        std::shared_ptr<const CsrLut> table;
    };
    struct Wanted {
        Key key;
        std::uint64_t rows = 0;
        std::uint64_t cols = 0;
        friend bool operator==(const Wanted&, const Wanted&) = default;
    };
    // The slot synchronises itself, so it can be used through a shared, read-only
    // reference to the integrator state.
    mutable RwLock<Content> content_;
    SingleFlight<Wanted, std::shared_ptr<const CsrLut>> flights_;
    const char* poisoned_message_;
};

struct Lut1dSlot : LutCacheSlot<Lut1dKey> {
    Lut1dSlot() : LutCacheSlot<Lut1dKey>("1D LUT cache lock poisoned") {}
};
struct Lut2dSlot : LutCacheSlot<Lut2dKey> {
    Lut2dSlot() : LutCacheSlot<Lut2dKey>("2D LUT cache lock poisoned") {}
};

// Builds the 1-D table of `key` for the image shape of `maps` (the pinned snapshot
// the caller integrates with), or returns the cached one.
Lut1dGuard get_or_build_lut1d(const IntegratorState& state, const Lut1dKey& key, const GeometryMaps& maps);

// The table that get_or_build_lut1d would store for `key`, built from `maps`,
// without touching any slot.
CsrLut build_lut1d(const IntegratorState& state, const Lut1dKey& key, const GeometryMaps& maps);

// Empties both slots (1-D first).
void invalidate_luts(IntegratorState& state);

}  // namespace kestoral
