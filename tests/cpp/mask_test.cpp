/*
 * Checks that a TIFF mask turns every nonzero sample into an excluded pixel (1) and every zero, of
 * either sign, into a kept pixel (0), with the file's rows reversed so its top row becomes the
 * mask's last row. mask_from_nonzero is tested directly on vectors of several element types.
 * load_mask_tiff is tested on files written by write_tiff for each sample type, using a fixed
 * pattern. It is also tested on failing files, which must leave the caller's Mask as it was and
 * print nothing to stderr.
 */
#include "mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tiff_files.h"

namespace kestoral {
namespace {

using test::kAllTypes;
using test::RawTiff;
using test::ScratchDir;
using test::type_info;
using test::write_raw_tiff;
using test::write_tiff;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN and both infinities count as nonzero, so they are excluded. -0.0 compares equal to zero and
// is kept like 0.0.
TEST(MaskFromNonzero, ExcludesEverythingButZero) {
    const std::vector<double> f64 = {0.0, -0.0, kNan, 0.5, -1.0, kInf};
    EXPECT_EQ(mask_from_nonzero<double>(f64), (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1}));
    const std::vector<float> f32 = {0.0f, -0.0f, std::nanf(""), 1e-30f, -HUGE_VALF};
    EXPECT_EQ(mask_from_nonzero<float>(f32), (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
    const std::vector<std::uint16_t> u16 = {0, 65535, 1};
    EXPECT_EQ(mask_from_nonzero<std::uint16_t>(u16), (std::vector<std::uint8_t>{0, 1, 1}));
    const std::vector<std::int8_t> i8 = {-1, 0, -128};
    EXPECT_EQ(mask_from_nonzero<std::int8_t>(i8), (std::vector<std::uint8_t>{1, 0, 1}));
}

// Every type: a scattered pattern of non-zero samples, some of them the values
// that only a float can hold, the rest zeros of both signs.
double mask_sample(SampleType type, std::uint32_t row, std::uint32_t col) {
    const bool is_float = type == SampleType::F32 || type == SampleType::F64;
    const bool is_signed = type == SampleType::I8 || type == SampleType::I16 || type == SampleType::I32 ||
                           type == SampleType::I64;
    // Only cells with (row * 7 + col) % 5 == 0 are nonzero, for example (0, 0), (0, 5) and (1, 3),
    // since 7 + 3 = 10. The other cells alternate +0 and -0 by column, so both zero signs have to
    // load as kept.
    if ((row * 7 + col) % 5 != 0) return col % 2 == 0 ? 0.0 : -0.0;
    // pick selects the nonzero value. Float types get NaN, +inf, -inf or 0.5, which an integer
    // sample cannot hold. Signed types get -1 when pick is 0. Everything else gets 100 or 1. For
    // example, (1, 3) gives pick 0.
    const unsigned pick = (row + col) % 4;
    if (is_float) return pick == 0 ? kNan : pick == 1 ? kInf : pick == 2 ? -kInf : 0.5;
    if (is_signed && pick == 0) return -1.0;
    return pick == 1 ? 100.0 : 1.0;
}

class MaskTiff : public ::testing::TestWithParam<SampleType> {};

TEST_P(MaskTiff, LoadsBottomRowFirst) {
    const SampleType type = GetParam();
    constexpr std::uint32_t kWidth = 13;
    constexpr std::uint32_t kHeight = 6;
    ScratchDir dir;
    const std::string path = dir.file("mask.tif");
    write_tiff(path, kWidth, kHeight, type,
               [type](std::uint32_t r, std::uint32_t c) { return mask_sample(type, r, c); });
    Mask mask;
    const LoadError error = load_mask_tiff(path, mask);
    ASSERT_FALSE(error) << *error;
    ASSERT_EQ(mask.rows, kHeight);
    ASSERT_EQ(mask.cols, kWidth);
    ASSERT_EQ(mask.data.size(), std::size_t{kWidth} * kHeight);
    // File row r must land in mask row kHeight - 1 - r, so file row 0 ends up in mask row 5. The
    // expected value is 1 exactly where mask_sample returned a nonzero value, whatever that value
    // was.
    for (std::uint32_t r = 0; r < kHeight; ++r)
        for (std::uint32_t c = 0; c < kWidth; ++c)
            EXPECT_EQ(mask.data[(kHeight - 1 - r) * kWidth + c], (r * 7 + c) % 5 == 0 ? 1 : 0)
                << "file row " << r << " col " << c;
}

// Each instance is named after its sample type through type_info, so a failure report shows which
// type broke.
INSTANTIATE_TEST_SUITE_P(AllTypes, MaskTiff, ::testing::ValuesIn(kAllTypes),
                         [](const ::testing::TestParamInfo<SampleType>& info) { return type_info(info.param).name; });

TEST(MaskTiff, TopRowOfTheFileBecomesTheLastRow) {
    ScratchDir dir;
    const std::string path = dir.file("mask.tif");
    // File rows (1, 0) over (0, 0): the excluded pixel is in mask row 1.
    write_tiff(path, 2, 2, SampleType::U8,
               [](std::uint32_t r, std::uint32_t c) { return r == 0 && c == 0 ? 1.0 : 0.0; });
    Mask mask;
    ASSERT_FALSE(load_mask_tiff(path, mask));
    // Tracing the load, file row 0 becomes mask row 1, so the single excluded pixel lands at flat
    // index 1 * 2 + 0 = 2.
    EXPECT_EQ(mask.data, (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

TEST(MaskTiff, FailuresKeepThePreviousMask) {
    ScratchDir dir;
    RawTiff zero_width;
    zero_width.width = 0;
    zero_width.height = 4;
    const std::string zero_width_path = dir.file("zero-width.tif");
    write_raw_tiff(zero_width_path, zero_width);

    const std::string rgb = dir.file("rgb.tif");
    test::write_rgb_tiff(rgb, 2, 2);

    // A nonempty mask unlike anything a failed load could produce, so any overwrite of data, rows
    // or cols would show up.
    const Mask previous{{1, 0, 1}, 1, 3};
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {dir.file("missing.tif"), "No such file or directory (os error 2)"},
        {rgb, "unsupported samples per pixel: 3"},
        {zero_width_path, ""},
    };
    for (const auto& c : cases) {
        Mask mask = previous;
        ::testing::internal::CaptureStderr();
        const LoadError error = load_mask_tiff(c.path, mask);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(error) << c.path;
        EXPECT_FALSE(error->empty());
        if (!c.expected.empty()) {
            EXPECT_EQ(*error, c.expected);
        }
        EXPECT_EQ(mask.data, previous.data);
        EXPECT_EQ(mask.rows, previous.rows);
        EXPECT_EQ(mask.cols, previous.cols);
    }
}

}  // namespace
}  // namespace kestoral
