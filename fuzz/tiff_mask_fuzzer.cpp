// The TIFF mask loader: any file gives a mask or an error text with the old
// mask kept, and a mask excludes exactly the pixels that load as non-zero
// through the image loader.
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "mask.h"

using kestoral::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestoral::fuzz::InputFile file;
    const std::string& path = file.write(data, size);

    kestoral::Mask mask{{1, 0}, 1, 2};
    const kestoral::LoadError error = kestoral::load_mask_tiff(path, mask);
    kestoral::Frame frame;
    const kestoral::LoadError frame_error = frame.load_tiff(path);

    if (error) {
        check(!error->empty(), "empty error text");
        check(mask.rows == 1 && mask.cols == 2 && mask.data == std::vector<std::uint8_t>{1, 0},
              "failed load changed the mask");
        if (*error == "mask image has width 0")
            check(!frame_error && frame.width == 0, "width 0 refused for a mask only");
        else
            check(frame_error == error, "mask and image loaders disagree");
        return 0;
    }
    check(mask.cols > 0, "mask of width 0");
    check(mask.data.size() == mask.rows * mask.cols, "mask size is not rows x cols");
    check(!frame_error && frame.height == mask.rows && frame.width == mask.cols, "image load differs from the mask");
    for (std::size_t i = 0; i < mask.data.size(); ++i)
        check(mask.data[i] == (frame.data[i] != 0.0 ? 1 : 0), "mask byte differs from the image's non-zero test");
    return 0;
}
