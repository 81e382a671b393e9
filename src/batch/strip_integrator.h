#pragma once
// 1-D integration of files a strip of rows at a time: each strip is summed as
// soon as it is decoded, while it is still in the core's cache, so a whole
// frame is never written to memory and read back. The results are bit for bit
// those of loading the file and integrating it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "batch/batch_job.h"
#include "integration/integrator_state.h"
#include "integration/methods.h"
#include "lut/strip_sums.h"

namespace kestoral::batch {

// Whether files of a batch may go through a StripIntegrator at all.
bool strips_apply(const IntegratorState& state, const KernelParams& params);

// The strips of the table a worker's files use, made once for all its threads.
class StripIndexCache {
public:
    // Null where the table cannot be walked in strips of images of rows x cols.
    std::shared_ptr<const LutStrips> get(const std::shared_ptr<const CsrLut>& table, std::uint64_t rows,
                                         std::uint64_t cols);

private:
    std::mutex mutex_;
    std::shared_ptr<const CsrLut> table_;
    std::uint64_t rows_ = 0;
    std::uint64_t cols_ = 0;
    std::shared_ptr<const LutStrips> strips_;
};

// One thread's integration of files in strips.
class StripIntegrator {
public:
    // `params` must pass strips_apply.
    StripIntegrator(IntegratorState& state, const Kernel1d& params, StripIndexCache& index);
    StripIntegrator(const StripIntegrator&) = delete;
    StripIntegrator& operator=(const StripIntegrator&) = delete;
    ~StripIntegrator();

    // Integrates the file `item.filename` into `item.result` on the calling
    // thread. False, with the item untouched, when the file is not done: it
    // failed to decode or to integrate, or its table cannot be walked in strips.
    // Loading and integrating it whole then gives its result or its error.
    bool integrate(BatchResult& item);

    // False once a table could not be walked in strips: later files of the
    // batch would only be refused too.
    bool usable() const noexcept { return usable_; }

private:
    class Sink;
    // The table, strips and sums for a file of rows x cols; false where it is
    // not done in strips.
    bool prepare(std::uint64_t rows, std::uint64_t cols);

    IntegratorState& state_;
    Kernel1d params_;
    StripIndexCache& index_;
    std::optional<Table1dPlan> plan_;
    std::shared_ptr<const LutStrips> strips_;
    std::unique_ptr<StripSums1d> sums_;
    std::vector<double> strip_;
    bool usable_ = true;
};

}  // namespace kestoral::batch
