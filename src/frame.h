#pragma once
// Images loaded from TIFF files, and the TIFF decoding shared with masks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image_view.h"

namespace kestoral {

// Outcome of a load: nothing on success, else the error text (the OS text for
// I/O failures, the decoder's text otherwise) without any prefix.
using LoadError = std::optional<std::string>;

// The ten sample types a TIFF image may decode to.
enum class SampleType : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64 };

std::uint32_t sample_bytes(SampleType type) noexcept;

// Receives the first image of a TIFF file as it is decoded.
class TiffSink {
public:
    // Called once, after the header passed every check and before any pixel
    // is decoded; an error here ends the load with that text.
    virtual LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) = 0;
    // `count` samples of file row `row` (0 = top row of the file) from column
    // `col` on, in native byte order; not necessarily aligned for the type.
    virtual void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) = 0;

protected:
    ~TiffSink() = default;
};

// The order rows reach a sink. BottomRowsFirst hands over whole rows only
// (col 0, every column), from the file's last row up: a frame's rows in order.
enum class RowOrder : std::uint8_t { AsStored, BottomRowsFirst };

// Decodes the first image of the TIFF file at `path` into `sink`. Refuses
// images of more than one sample per pixel and headers beyond the decoder
// limits before `start`. Writes nothing to standard error; safe to call from
// many threads at once.
[[nodiscard]] LoadError decode_first_tiff_image(const std::string& path, TiffSink& sink,
                                                RowOrder order = RowOrder::AsStored);

// `count` samples of `type` in native byte order, not necessarily aligned,
// widened to double without scaling.
void widen_samples(SampleType type, const unsigned char* samples, double* out, std::uint32_t count) noexcept;

// Asks for huge pages over [p, p + bytes) when the current arena has several
// threads; p is aligned to them.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Leaves new elements unwritten: a frame's values come from decoding only, so
// its pages are committed strip by strip as they decode, never ahead of them,
// and a large file that fails early costs little.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    // Large arrays are faulted in by many threads at once; in huge pages they
    // take a fraction of the faults, which contend in the kernel.
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugeFrom) return std::allocator<T>::allocate(n);
        void* p = ::operator new(bytes, std::align_val_t{kHugePage});
        advise_huge_pages(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugeFrom) return std::allocator<T>::deallocate(p, n);
        ::operator delete(p, std::align_val_t{kHugePage});
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;
    static constexpr std::size_t kHugeFrom = std::size_t{1} << 23;
};

using FrameBuffer = std::vector<double, UninitializedAllocator<double>>;

struct Frame {
    std::string name;
    FrameBuffer data;  // height * width values, row 0 = bottom row of the file
    std::uint64_t height = 0;
    std::uint64_t width = 0;

    // Loads the first image of a TIFF file, bottom row first, every sample
    // widened to double without scaling. The data buffer is reused, so reloading
    // images of one size allocates once. On failure name, height and width keep
    // their previous values; data is untouched when the file could not be opened
    // or its header was refused, and empty when decoding itself failed.
    [[nodiscard]] LoadError load_tiff(std::string path);

    ImageView view() const noexcept { return {data, height, width}; }
};

}  // namespace kestoral
