// The TIFF image loader: any file gives a frame or an error text, the decoder
// hands out every pixel exactly once and inside the image (bottom rows first:
// whole rows, in order), and a failed load leaves the frame as documented.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"

namespace {

using kestoral::LoadError;
using kestoral::SampleType;
using kestoral::fuzz::check;

// Records what the decoder delivers and checks it against the announced shape.
class CheckingSink final : public kestoral::TiffSink {
public:
    explicit CheckingSink(kestoral::RowOrder order = kestoral::RowOrder::AsStored) : order_(order) {}

    LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) override {
        check(!started, "start called twice");
        started = true;
        width_ = width;
        height_ = height;
        bytes_ = kestoral::sample_bytes(type);
        check(bytes_ != 0, "unknown sample type");
        seen_.assign(std::size_t{width} * height, false);
        return std::nullopt;
    }

    void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) override {
        check(started, "put before start");
        check(row < height_ && col < width_ && count > 0 && count <= width_ - col, "put outside the image");
        if (order_ == kestoral::RowOrder::BottomRowsFirst) {
            check(col == 0 && count == width_, "bottom-first row not whole");
            check(row == height_ - 1 - rows_, "bottom-first rows out of order");
            ++rows_;
        }
        // Touch every byte handed over, so that ASan sees a short buffer.
        scratch_.resize(std::size_t{count} * bytes_);
        std::memcpy(scratch_.data(), samples, scratch_.size());
        for (std::size_t i = std::size_t{row} * width_ + col, end = i + count; i < end; ++i) {
            check(!seen_[i], "pixel delivered twice");
            seen_[i] = true;
        }
    }

    bool complete() const {
        for (const bool s : seen_)
            if (!s) return false;
        return true;
    }

    bool started = false;
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    kestoral::RowOrder order_;
    std::uint32_t rows_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bytes_ = 0;
    std::vector<bool> seen_;
    std::vector<unsigned char> scratch_;
};

kestoral::Frame previous_frame() {
    kestoral::Frame frame;
    frame.name = "previous";
    frame.data = {42.0, 43.0};
    frame.height = 1;
    frame.width = 2;
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestoral::fuzz::InputFile file;
    const std::string& path = file.write(data, size);

    CheckingSink sink;
    const LoadError decoded = kestoral::decode_first_tiff_image(path, sink);
    if (decoded) check(!decoded->empty(), "empty error text");
    else check(sink.started && sink.complete(), "success without every pixel");

    CheckingSink bottom_first(kestoral::RowOrder::BottomRowsFirst);
    const LoadError decoded_bottom_first = kestoral::decode_first_tiff_image(path, bottom_first,
                                                                            kestoral::RowOrder::BottomRowsFirst);
    // Some codecs may refuse strips out of order; a batch then loads the file whole.
    if (!decoded_bottom_first) check(bottom_first.complete(), "bottom-first success without every pixel");

    kestoral::Frame frame = previous_frame();
    const LoadError loaded = frame.load_tiff(path);
    check(loaded == decoded, "frame load and decoder disagree");
    if (loaded) {
        check(frame.name == "previous" && frame.height == 1 && frame.width == 2, "failed load changed the shape");
        check(frame.data.empty() || frame.data == kestoral::FrameBuffer{42.0, 43.0}, "failed load left other data");
        return 0;
    }
    check(frame.name == path && frame.height == sink.height() && frame.width == sink.width(), "wrong frame shape");
    check(frame.data.size() == frame.height * frame.width, "data size is not height x width");

    // Reloading into the same buffer gives the same bits.
    const kestoral::FrameBuffer first = frame.data;
    check(!frame.load_tiff(path), "reload failed");
    check(frame.data.size() == first.size() &&
              (first.empty() || std::memcmp(frame.data.data(), first.data(), first.size() * sizeof(double)) == 0),
          "reload gave other data");
    return 0;
}
