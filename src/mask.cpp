/*
 * Turns the first image of a TIFF file into a Mask, one byte per pixel, through a TiffSink that
 * the decoder drives. start sizes and zero-fills the mask and records the sample type. put maps
 * each run of samples to 1 or 0 by the excludes rule, storing image rows upside down so image row
 * r becomes mask row rows − 1 − r. The result is built in a local Mask that is moved into the
 * caller's only when decoding returns no error.
 */
#include "mask.h"

#include <cstring>
#include <new>

namespace kestoral {
namespace {

// Each sample is copied out with memcpy, so the byte buffer may have any alignment and is never
// read through a pointer of another type.
template <class T>
void mark(const unsigned char* samples, std::uint8_t* out, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, samples + std::size_t{i} * sizeof(T), sizeof(T));
        out[i] = excludes(value);
    }
}

class MaskSink final : public TiffSink {
public:
    explicit MaskSink(Mask& mask) : mask_(mask) {}

    LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) override {
        // A height of 0 is accepted and gives an empty mask, but a width of 0 is refused.
        if (width == 0) return "mask image has width 0";
        type_ = type;
        mask_.rows = height;
        mask_.cols = width;
        // Zero-filling first means any pixel that put never writes stays kept.
        mask_.data.assign(std::size_t{width} * height, 0);
        return std::nullopt;
    }

    void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) override {
        // put relies on row < rows and col + count ≤ cols. For example, with height 4, image row 0
        // lands in mask row 3 and image row 3 in mask row 0.
        std::uint8_t* out = mask_.data.data() + std::size_t{mask_.rows - 1 - row} * mask_.cols + col;
        switch (type_) {
            // Signed and unsigned samples of one width share a zero test.
            case SampleType::U8:
            case SampleType::I8: mark<std::uint8_t>(samples, out, count); break;
            case SampleType::U16:
            case SampleType::I16: mark<std::uint16_t>(samples, out, count); break;
            case SampleType::U32:
            case SampleType::I32: mark<std::uint32_t>(samples, out, count); break;
            case SampleType::U64:
            case SampleType::I64: mark<std::uint64_t>(samples, out, count); break;
            case SampleType::F32: mark<float>(samples, out, count); break;
            case SampleType::F64: mark<double>(samples, out, count); break;
        }
    }

private:
    Mask& mask_;
    SampleType type_ = SampleType::U8;
};

}  // namespace

LoadError load_mask_tiff(const std::string& path, Mask& mask) {
    Mask loaded;
    MaskSink sink(loaded);
    try {
        if (LoadError error = decode_first_tiff_image(path, sink)) return error;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
    mask = std::move(loaded);
    return std::nullopt;
}

}  // namespace kestoral
