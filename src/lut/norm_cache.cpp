/*
 * Keeps one entry of per-bin normalisations, keyed by table, corrections and mask. find hands the
 * stored norms back only when each key still locks to the very object given; store replaces the
 * entry under the same mutex.
 */
#include "lut/norm_cache.h"

#include <utility>

namespace kestoral {

namespace {

template <class T>
bool same_live(const std::weak_ptr<const T>& held, const std::shared_ptr<const T>& given) {
    const std::shared_ptr<const T> alive = held.lock();
    // An expired reference locks to null and fails here even if the given object sits at its old
    // address.
    return alive && alive.get() == given.get();
}

}  // namespace

SharedNorms BinNormCache::find(const std::shared_ptr<const CsrLut>& table,
                               const std::shared_ptr<const FrameBuffer>& corrections,
                               const std::shared_ptr<const Mask>& mask) const {
    if (!table || !corrections) return nullptr;
    const std::lock_guard lock(mutex_);
    if (!entry_.norms || !same_live(entry_.table, table) || !same_live(entry_.corrections, corrections))
        return nullptr;
    // A given mask needs an entry stored with that live mask; no mask needs an entry stored
    // without one.
    if (mask ? !(entry_.masked && same_live(entry_.mask, mask)) : entry_.masked) return nullptr;
    return entry_.norms;
}

void BinNormCache::store(const std::shared_ptr<const CsrLut>& table,
                         const std::shared_ptr<const FrameBuffer>& corrections,
                         const std::shared_ptr<const Mask>& mask, SharedNorms norms) const {
    if (!table || !corrections || !norms) return;
    // `masked` tells a stored null mask from an expired one, since both lock to null.
    Entry fresh{table, corrections, mask, static_cast<bool>(mask), std::move(norms)};
    {
        const std::lock_guard lock(mutex_);
        // After the swap, `fresh` holds the old entry, destroyed once the lock is gone.
        std::swap(entry_, fresh);
    }
    // The old entry is released here, outside the lock.
}

}  // namespace kestoral
