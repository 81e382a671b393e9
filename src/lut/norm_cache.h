#pragma once
// The per-bin normalisations of the last (table, corrections, mask) a 1-D
// integration used. They depend on those three only, and all three are immutable
// shared objects, so a repeated integration can skip reading the corrections.
//
// The cache holds weak references: a hit needs the very same objects, still
// alive, never a new one that happens to sit at a recycled address. A missing
// mask matches only a missing mask.
#include <memory>
#include <mutex>
#include <vector>

#include "lut/csr_lut.h"
#include "mask.h"

namespace kestoral {

using SharedNorms = std::shared_ptr<const std::vector<double>>;

class BinNormCache {
public:
    SharedNorms find(const std::shared_ptr<const CsrLut>& table,
                     const std::shared_ptr<const FrameBuffer>& corrections,
                     const std::shared_ptr<const Mask>& mask) const;
    // Replaces the entry. Null table or corrections store nothing.
    void store(const std::shared_ptr<const CsrLut>& table,
               const std::shared_ptr<const FrameBuffer>& corrections,
               const std::shared_ptr<const Mask>& mask, SharedNorms norms) const;

private:
    struct Entry {
        std::weak_ptr<const CsrLut> table;
        std::weak_ptr<const FrameBuffer> corrections;
        std::weak_ptr<const Mask> mask;
        bool masked = false;
        SharedNorms norms;
    };
    mutable std::mutex mutex_;
    mutable Entry entry_;
};

}  // namespace kestoral
