#pragma once
// Images loaded from TIFF files, and the TIFF decoding shared with masks.
#include <cstddef>
#include <cstdint>
#include <limits>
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

// Decodes the first image of the TIFF file at `path` into `sink`. Refuses
// images of more than one sample per pixel and headers beyond the decoder
// limits before `start`. Writes nothing to standard error; safe to call from
// many threads at once.
[[nodiscard]] LoadError decode_first_tiff_image(const std::string& path, TiffSink& sink);

// Storage of image-sized arrays. Large ones ask for huge pages where the system
// grants them on request: the kernels gather pixels from all over an image, and
// with small pages nearly every gather would miss the address cache.
void* allocate_array_bytes(std::size_t bytes);
void deallocate_array_bytes(void* storage, std::size_t bytes) noexcept;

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

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_array_bytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_array_bytes(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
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
