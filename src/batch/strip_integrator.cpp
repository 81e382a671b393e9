/*
 * Integrates a TIFF file in strips of rows. A sink takes the rows bottom row first, widens each
 * into a per-thread strip buffer and adds the strip to running sums once the strip is full. A
 * per-worker cache builds the strip layout of a table once and shares it, and prepare() keeps the
 * sums between files that have the same strips and mask. A refusal or failure leaves the caller to
 * load the file whole.
 */
#include "batch/strip_integrator.h"

#include <algorithm>
#include <span>
#include <utility>

#include "frame.h"
#include "integration/kernel_dispatch.h"
#include "pool.h"

namespace kestoral::batch {

namespace {

// Bytes of widened rows in a strip: they stay in a core's own cache, beside the
// table streaming through it.
constexpr std::uint64_t kStripBytes = std::uint64_t{512} << 10;

// The number of rows whose doubles fit in kStripBytes, clamped to at least 1 and at most the image
// height. For 1000 columns a row is 8000 bytes, and 524288 / 8000 gives 65 rows; with 65536
// columns or more the strip is 1 row.
std::uint64_t rows_per_strip(std::uint64_t rows, std::uint64_t cols) {
    const std::uint64_t row_bytes = std::max<std::uint64_t>(cols, 1) * sizeof(double);
    return std::clamp<std::uint64_t>(kStripBytes / row_bytes, 1, std::max<std::uint64_t>(rows, 1));
}

const char* const kNotInStrips = "not integrated in strips";

}  // namespace

bool strips_apply(const IntegratorState& state, const KernelParams& params) {
    const auto* one = std::get_if<Kernel1d>(&params);
    return one != nullptr && !one->azimuthal_std && state.method.kind != IntegrationMethod::Kind::Histogram;
}

std::shared_ptr<const LutStrips> StripIndexCache::get(const std::shared_ptr<const CsrLut>& table, std::uint64_t rows,
                                                      std::uint64_t cols) {
    const std::lock_guard lock(mutex_);
    // The strips are rebuilt only when the table object or the image shape changes; the table is
    // compared by pointer, so an equal table held in another object also triggers a rebuild.
    if (table_ != table || rows_ != rows || cols_ != cols) {
        strips_ = build_whole([&] { return make_lut_strips(*table, rows, cols, rows_per_strip(rows, cols)); });
        table_ = table;
        rows_ = rows;
        cols_ = cols;
    }
    return strips_;
}

// Takes the decoded rows bottom row first, widens them into the strip and sums
// every strip once it is full.
class StripIntegrator::Sink final : public TiffSink {
public:
    explicit Sink(StripIntegrator& owner) : owner_(owner) {}

    LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) override {
        try {
            if (!owner_.prepare(height, width)) return kNotInStrips;
        } catch (...) {
            // Loading and integrating the file whole finds out what went wrong.
            return kNotInStrips;
        }
        rows_ = height;
        cols_ = width;
        type_ = type;
        started_ = true;
        return std::nullopt;
    }

    void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) override {
        if (failed_) return;
        // The decoder's row rows-1 becomes frame row 0. A row out of order, a partial row, a
        // nonzero start column or a call before start() marks the file failed, and later rows are
        // ignored.
        const std::uint64_t frame_row = rows_ - 1 - row;
        if (!started_ || row >= rows_ || col != 0 || count != cols_ || frame_row != next_row_) {
            failed_ = true;
            return;
        }
        const LutStrips& strips = *owner_.strips_;
        const std::uint64_t in_strip = frame_row - strip_ * strips.rows_per_strip;
        widen_samples(type_, samples, owner_.strip_.data() + in_strip * cols_, count);
        ++next_row_;
        // Only a strip's last row goes on to summing; strip_rows gives each strip its own height,
        // since the last strip may be shorter.
        if (in_strip + 1 < strips.strip_rows(strip_)) return;
        try {
            owner_.sums_->add_strip(strip_, std::span<const double>(owner_.strip_.data(), (in_strip + 1) * cols_));
        } catch (...) {
            failed_ = true;
        }
        ++strip_;
    }

    // Every row arrived and was summed.
    bool complete() const noexcept { return started_ && !failed_ && next_row_ == rows_; }

private:
    StripIntegrator& owner_;
    std::uint64_t rows_ = 0;
    std::uint64_t cols_ = 0;
    SampleType type_ = SampleType::U8;
    std::uint64_t next_row_ = 0;
    std::uint64_t strip_ = 0;
    bool started_ = false;
    bool failed_ = false;
};

StripIntegrator::StripIntegrator(IntegratorState& state, const Kernel1d& params, StripIndexCache& index)
    : state_(state), params_(params), index_(index) {}

StripIntegrator::~StripIntegrator() = default;

bool StripIntegrator::prepare(std::uint64_t rows, std::uint64_t cols) {
    std::optional<Table1dPlan> plan = table1d_plan(state_, rows, cols, params_.n_points);
    if (!plan) return false;
    std::shared_ptr<const LutStrips> strips = index_.get(plan->guard.shared(), rows, cols);
    if (!strips) {
        usable_ = false;
        return false;
    }
    // With the same strips and the same mask, the sums are only restarted. Otherwise new sums and
    // a strip buffer one strip high are built.
    if (sums_ && strips == strips_ && plan_ && plan_->mask == plan->mask) {
        sums_->restart();
    } else {
        sums_.reset();
        std::optional<std::span<const std::uint8_t>> mask;
        if (plan->mask) mask = std::span<const std::uint8_t>(plan->mask->data);
        sums_ = std::make_unique<StripSums1d>(plan->guard.table(), *strips, mask, params_.errors);
        strip_.resize(strips->rows_per_strip * cols);
    }
    // The sums refer to the table, the strips and the mask: all stay held here.
    strips_ = std::move(strips);
    plan_ = std::move(plan);
    return true;
}

bool StripIntegrator::integrate(BatchResult& item) {
    if (!usable_) return false;
    try {
        // Whole: sums cut short by a cancelled caller would pass for the file's.
        return run_whole([&] {
            Sink sink(*this);
            // A decode error or a sink that missed rows returns false before any result is
            // written, so the caller loads the file whole.
            if (decode_first_tiff_image(item.filename, sink, RowOrder::BottomRowsFirst) || !sink.complete())
                return false;
            item.result = result_of(sums_->finish(*plan_->norms));
            return true;
        });
    } catch (...) {
        // A false return carries no result.
        item.result.reset();
        return false;
    }
}

}  // namespace kestoral::batch
