/*
 * Tests Frame::load_tiff, which reads the first image of a TIFF into doubles with the rows
 * flipped, so that frame row i holds file row height - 1 - i. It also tests
 * decode_first_tiff_image, which streams rows to a TiffSink. A per-type pattern is re-encoded
 * through tiffcp options such as compression, strip and tile layouts, BigTIFF, byte and fill order
 * and an extra page, and each result must load exactly. A failure table checks each error text and
 * that nothing is printed to stderr. It also checks that a failed load keeps the previous frame's
 * name and shape, and keeps its data unless the case marks it cleared. Further tests cover buffer
 * reuse, special float values, descriptor leaks and concurrent loads.
 */
#include "frame.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tiff_files.h"

namespace kestoral {
namespace {

using test::find_on_path;
using test::kAllTypes;
using test::RawTiff;
using test::ScratchDir;
using test::type_info;
using test::write_raw_tiff;
using test::write_tiff;

// Neither size is a multiple of 16, so the 16 by 16 tile variant has partial tiles on both edges.
constexpr std::uint32_t kWidth = 37;
constexpr std::uint32_t kHeight = 23;

// 1000 * row + col, shifted and scaled per type so that signed types see
// negative values, wide types need their upper bytes, and 8-bit types fit.
double pattern(SampleType type, std::uint32_t row, std::uint32_t col) {
    // With row at most 22 and col at most 36, U8 tops out at 212 and I8 spans -100 to 112, and U16
    // reaches 22036. Multiplying by 65536 or 2^32 pushes the value into the upper bytes, and the
    // +7 keeps the low bytes nonzero. Every value stays below 2^53, so each is an exact double.
    const double base = 1000.0 * row + col;
    switch (type) {
        case SampleType::U8: return 8.0 * row + col;
        case SampleType::I8: return 8.0 * row + col - 100.0;
        case SampleType::U16: return base;
        case SampleType::I16: return base - 11000.0;
        case SampleType::U32: return base * 65536.0 + 7.0;
        case SampleType::I32: return (base - 11000.0) * 65536.0 + 7.0;
        case SampleType::U64: return base * 4294967296.0 + 7.0;
        case SampleType::I64: return (base - 11000.0) * 4294967296.0 + 7.0;
        case SampleType::F32: return base - 11000.25;
        case SampleType::F64: return (base - 11000.0) / 3.0;
    }
    return 0.0;
}

void write_pattern(const std::string& path, SampleType type) {
    write_tiff(path, kWidth, kHeight, type, [type](std::uint32_t r, std::uint32_t c) { return pattern(type, r, c); });
}

// Frame row i holds file row height - 1 - i.
void expect_pattern(const Frame& frame, SampleType type) {
    ASSERT_EQ(frame.height, kHeight);
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.data.size(), std::size_t{kWidth} * kHeight);
    for (std::uint32_t r = 0; r < kHeight; ++r)
        for (std::uint32_t c = 0; c < kWidth; ++c) {
            // F32 files hold floats, so the expected value is rounded through float first.
            const double expected =
                type == SampleType::F32 ? double(float(pattern(type, r, c))) : pattern(type, r, c);
            // The frame index flips the row: file row r sits at frame row kHeight - 1 - r.
            ASSERT_EQ(frame.data[std::size_t{kHeight - 1 - r} * kWidth + c], expected)
                << "file row " << r << " col " << c;
        }
}

// The rows of a bottom-first decoding, widened, each checked to come whole and
// in the frame's row order.
class BottomFirstRows final : public TiffSink {
public:
    // Records the shape and type for put, and returns no error so that decoding goes on.
    LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) override {
        width_ = width;
        height_ = height;
        type_ = type;
        return std::nullopt;
    }
    void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) override {
        EXPECT_EQ(col, 0u);
        EXPECT_EQ(count, width_);
        // Each call must deliver one whole row, the next in bottom-first order: file row height -
        // 1 first, then height - 2, and so on.
        EXPECT_EQ(row, height_ - 1 - rows);
        data.resize(data.size() + count);
        // Widens the row to doubles and appends it, so data builds up in frame order.
        widen_samples(type_, samples, data.data() + data.size() - count, count);
        ++rows;
    }

    std::vector<double> data;
    std::uint32_t rows = 0;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    SampleType type_ = SampleType::U8;
};

// Decoding bottom rows first hands over the loaded frame's rows in order.
void expect_same_rows_bottom_first(const std::string& path, const Frame& frame) {
    BottomFirstRows rows;
    const LoadError error = decode_first_tiff_image(path, rows, RowOrder::BottomRowsFirst);
    // Streaming bottom-first must yield the same row count and bit-identical values as load_tiff's
    // buffer.
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(rows.rows, frame.height);
    EXPECT_TRUE(testing::same_bits(rows.data, std::vector<double>(frame.data.begin(), frame.data.end())));
}

bool run(const std::string& command) {
    // Output is discarded; success needs the shell to have started (not -1), exited normally, and
    // returned status 0.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the format matrix: every sample type through tiffcp's encodings and layouts

struct Variant {
    const char* name;
    const char* options;  // tiffcp options; empty: the file as written
    bool floats_only = false;
};

// floats_only marks the floating-point predictor, which only F32 and F64 get. "two_pages" has no
// options because the test appends a second file to the command instead.
const Variant kVariants[] = {
    {"plain", ""},
    {"lzw", "-c lzw"},
    {"lzw_predictor", "-c lzw:2"},
    {"deflate", "-c zip"},
    {"deflate_float_predictor", "-c zip:3", true},
    {"packbits", "-c packbits"},
    {"row_per_strip", "-r 1"},
    {"tiles_16", "-t -w 16 -l 16"},
    {"bigtiff", "-8"},
    {"big_endian", "-B"},
    {"lsb_to_msb_fill", "-f lsb2msb"},
    {"two_pages", ""},
};

struct FormatCase {
    SampleType type;
    Variant variant;
};

std::vector<FormatCase> format_cases() {
    std::vector<FormatCase> cases;
    for (SampleType type : kAllTypes)
        for (const Variant& variant : kVariants)
            if (!variant.floats_only || type == SampleType::F32 || type == SampleType::F64)
                cases.push_back({type, variant});
    return cases;
}

// Names each parameter in gtest output by type and variant.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << type_info(c.type).name << " " << c.variant.name; }

class FormatMatrix : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatMatrix, LoadsExactValuesBottomRowFirst) {
    const auto [type, variant] = GetParam();
    ScratchDir dir;
    const std::string base = dir.file("base.tif");
    write_pattern(base, type);
    std::string path = base;
    const std::string name(variant.name);
    if (name != "plain") {
        const std::string tiffcp = find_on_path("tiffcp");
        // A missing tiffcp skips the converted variants rather than failing them; "plain" still
        // runs.
        if (tiffcp.empty()) GTEST_SKIP() << "tiffcp not on PATH";
        path = dir.file("converted.tif");
        std::string command = tiffcp + " " + variant.options + " " + base;
        if (name == "two_pages") {
            // A second page of another shape and type that must never be read.
            const std::string other = dir.file("other.tif");
            // A 5 by 3 U8 page of 9s, so reading it by mistake would change the shape, type and
            // values.
            write_tiff(other, 5, 3, SampleType::U8, [](std::uint32_t, std::uint32_t) { return 9.0; });
            command += " " + other;
        }
        ASSERT_TRUE(run(command + " " + path)) << command;
    }
    Frame frame;
    const LoadError error = frame.load_tiff(path);
    ASSERT_FALSE(error) << *error;
    // name must record the path that was loaded.
    EXPECT_EQ(frame.name, path);
    expect_pattern(frame, type);
    expect_same_rows_bottom_first(path, frame);
}

// The generated names, such as type_variant, keep each instantiation distinct and readable.
INSTANTIATE_TEST_SUITE_P(AllTypes, FormatMatrix, ::testing::ValuesIn(format_cases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(type_info(info.param.type).name) + "_" + info.param.variant.name;
                         });

TEST(FrameLoad, GreyscaleJpegKeepsShapeAndOrientation) {
    const std::string tiffcp = find_on_path("tiffcp");
    if (tiffcp.empty()) GTEST_SKIP() << "tiffcp not on PATH";
    // Also skips when the linked libtiff has no JPEG codec.
    if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "libtiff without JPEG";
    ScratchDir dir;
    const std::string base = dir.file("base.tif");
    const std::string jpeg = dir.file("jpeg.tif");
    // Bright top band in the file: after the flip it must be at the end of the frame.
    write_tiff(base, kWidth, kHeight, SampleType::U8,
               [](std::uint32_t r, std::uint32_t) { return r < 8 ? 240.0 : 16.0; });
    ASSERT_TRUE(run(tiffcp + " -c jpeg " + base + " " + jpeg));
    Frame frame;
    const LoadError error = frame.load_tiff(jpeg);
    ASSERT_FALSE(error) << *error;
    ASSERT_EQ(frame.height, kHeight);
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.data.size(), std::size_t{kWidth} * kHeight);
    // JPEG is lossy, so rows are compared by their mean against wide thresholds rather than by
    // exact value.
    const auto row_mean = [&](std::uint32_t row) {
        double sum = 0;
        for (std::uint32_t c = 0; c < kWidth; ++c) sum += frame.data[std::size_t{row} * kWidth + c];
        return sum / kWidth;
    };
    // File rows 0 to 7 are bright. After the flip they are frame rows 15 to 22, so rows 22 and 17
    // must be bright and rows 0 and 11 dark.
    EXPECT_GT(row_mean(kHeight - 1), 200.0);
    EXPECT_GT(row_mean(kHeight - 6), 200.0);
    EXPECT_LT(row_mean(0), 60.0);
    EXPECT_LT(row_mean(kHeight - 12), 60.0);
}

TEST(FrameLoad, KeepsSpecialValues) {
    ScratchDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string floats = dir.file("f32.tif");
    // File rows (NaN, inf) over (-inf, -0): NaN lands in frame row 1.
    write_tiff(floats, 2, 2, SampleType::F32, [&](std::uint32_t r, std::uint32_t c) {
        return r == 0 ? (c == 0 ? nan : inf) : (c == 0 ? -inf : -0.0);
    });
    Frame frame;
    ASSERT_FALSE(frame.load_tiff(floats));
    ASSERT_EQ(frame.data.size(), 4u);
    // Frame row 0 is file row 1, (-inf, -0), and frame row 1 is (NaN, inf).
    EXPECT_EQ(frame.data[0], -inf);
    EXPECT_TRUE(frame.data[1] == 0.0 && std::signbit(frame.data[1]));
    EXPECT_TRUE(std::isnan(frame.data[2]));
    EXPECT_EQ(frame.data[3], inf);

    // 2^53 + 1 has no double: it rounds to the nearest, 2^53.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    // A 1 by 1 image: the test expects exactly one sample from these eight bytes.
    RawTiff raw;
    raw.bits = 64;
    raw.data.resize(8);
    std::memcpy(raw.data.data(), &big, 8);
    const std::string wide = dir.file("u64.tif");
    write_raw_tiff(wide, raw);
    ASSERT_FALSE(frame.load_tiff(wide));
    ASSERT_EQ(frame.data.size(), 1u);
    EXPECT_EQ(frame.data[0], 9007199254740992.0);
}

TEST(FrameLoad, ReusesItsBuffer) {
    ScratchDir dir;
    const std::string large = dir.file("large.tif");
    const std::string small = dir.file("small.tif");
    write_pattern(large, SampleType::F64);
    write_tiff(small, 5, 3, SampleType::U16, [](std::uint32_t r, std::uint32_t c) { return 10.0 * r + c; });

    Frame frame;
    ASSERT_FALSE(frame.load_tiff(large));
    // The address is kept so that both a same-size reload and a smaller image can be checked to
    // reuse it.
    const double* buffer = frame.data.data();
    ASSERT_FALSE(frame.load_tiff(large));
    EXPECT_EQ(frame.data.data(), buffer) << "a same-size reload must not reallocate";
    expect_pattern(frame, SampleType::F64);

    ASSERT_FALSE(frame.load_tiff(small));
    // A smaller image fits the existing capacity, so the buffer stays put while name, shape and
    // contents change.
    EXPECT_EQ(frame.data.data(), buffer);
    EXPECT_EQ(frame.name, small);
    EXPECT_EQ(frame.height, 3u);
    EXPECT_EQ(frame.width, 5u);
    // File row 2 (20 to 24) comes first after the flip, and file row 0 comes last.
    EXPECT_EQ(frame.data, (FrameBuffer{20, 21, 22, 23, 24, 10, 11, 12, 13, 14, 0, 1, 2, 3, 4}));
}

// Uncompressed strips are read a chunk of rows at a time: one strip of 2.8 MB,
// in either byte and bit order, and in strips whose rows end mid-chunk.
TEST(FrameLoad, LargeUncompressedStripsReadInChunks) {
    // 1024 × 700 four-byte floats make 2,867,200 bytes in the single strip that write_tiff
    // produces here.
    constexpr std::uint32_t width = 1024;
    constexpr std::uint32_t height = 700;
    const auto value = [](std::uint32_t r, std::uint32_t c) { return 1000.0 * r + c - 11000.25; };
    ScratchDir dir;
    const std::string base = dir.file("one-strip.tif");
    write_tiff(base, width, height, SampleType::F32, value);
    // The original single strip, big-endian and lsb-to-msb single strips, then 300-row strips: 700
    // = 300 + 300 + 100, so the last strip is short.
    for (const char* options : {"", "-B -r 700", "-f lsb2msb -r 700", "-r 300"}) {
        SCOPED_TRACE(options);
        std::string path = base;
        if (*options != '\0') {
            const std::string tiffcp = find_on_path("tiffcp");
            if (tiffcp.empty()) GTEST_SKIP() << "tiffcp not on PATH";
            path = dir.file("converted.tif");
            const std::string command = tiffcp + " " + options + " " + base + " " + path;
            ASSERT_TRUE(run(command)) << command;
        }
        Frame frame;
        const LoadError error = frame.load_tiff(path);
        ASSERT_FALSE(error) << *error;
        ASSERT_EQ(frame.data.size(), std::size_t{width} * height);
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t c = 0; c < width; ++c)
                ASSERT_EQ(frame.data[std::size_t{height - 1 - r} * width + c], value(r, c))
                    << "file row " << r << " col " << c;
        expect_same_rows_bottom_first(path, frame);
    }
}

// ---- failures

struct FailureCase {
    const char* name;
    std::function<std::string(const ScratchDir&)> make;  // returns the path to load
    std::string expected;                                  // the error text, or a part of it
    // When exact is true the whole text must match; otherwise expected only has to appear in the
    // error.
    bool exact = false;
    bool data_kept = true;  // refused before the frame's buffer was touched
};

std::string write_text(const std::string& path) {
    std::ofstream(path) << "not an image at all\n";
    return path;
}

std::string raw_file(const ScratchDir& dir, const char* name, const RawTiff& raw) {
    const std::string path = dir.file(name);
    write_raw_tiff(path, raw);
    return path;
}

// declared sets the byte count the header claims, so it can exceed the bytes actually stored.
RawTiff u16_image(std::uint32_t width, std::uint32_t height, std::size_t data_bytes, std::uint32_t declared = 0) {
    RawTiff raw;
    raw.width = width;
    raw.height = height;
    raw.bits = 16;
    raw.data.assign(data_bytes, 0x11);
    raw.declared_bytes = declared;
    return raw;
}

const std::vector<FailureCase>& failure_cases() {
    // Built once, so the parameterised test and the descriptor test use the same cases.
    static const std::vector<FailureCase> cases = {
        {"missing_file", [](const ScratchDir& d) { return d.file("missing.tif"); }, "No such file or directory (os error 2)", true},
        {"directory", [](const ScratchDir& d) { return d.file(""); }, "Is a directory (os error 21)", true},
        {"not_a_tiff", [](const ScratchDir& d) { return write_text(d.file("text.tif")); }, "Not a TIFF"},
        {"truncated_pixel_data",
         [](const ScratchDir& d) {
             // The header claims 37 × 23 × 2 = 1702 bytes, but only 700 are stored.
             return raw_file(d, "cut.tif", u16_image(kWidth, kHeight, 700, kWidth * kHeight * 2));
         },
         "Read error"},
        // Refused from the header alone: the frame's buffer is never sized for it.
        {"forged_header_short_strip",
         [](const ScratchDir& d) {
             RawTiff raw;
             // An 8192 × 8192 image whose only stored data is 16 bytes.
             raw.width = 8192;
             raw.height = 8192;
             raw.data.assign(16, 0x11);
             return raw_file(d, "forged.tif", raw);
         },
         "Read error on strip"},
        // Strips the directory does not list must not be read from the file header.
        {"strips_missing_from_directory",
         [](const ScratchDir& d) {
             RawTiff raw;
             raw.width = 4;
             raw.height = 40;
             // Four-row strips over 40 rows need ten strips, but 16 bytes cover just the first (4
             // × 4 × 8-bit samples if bits default to 8), so strip 1 has nothing.
             raw.rows_per_strip = 4;
             raw.data.assign(16, 0x11);
             return raw_file(d, "missing-strips.tif", raw);
         },
         "Read error on strip 1: no data", true},
        {"rgb",
         [](const ScratchDir& d) {
             const std::string path = d.file("rgb.tif");
             test::write_rgb_tiff(path, 4, 3);
             return path;
         },
         "unsupported samples per pixel: 3", true},
        {"forged_100000_square",
         [](const ScratchDir& d) { return raw_file(d, "huge.tif", u16_image(100000, 100000, 16)); },
         "image of 100000 x 100000 samples of 2 bytes exceeds the decoding limit of 268435456 bytes", true},
        {"strip_over_limit",
         [](const ScratchDir& d) {
             // 10000 × 8000 × 2 = 160,000,000 bytes fits under the image limit of 268435456 bytes,
             // but the compressed single strip exceeds the strip limit of 134217728 bytes.
             RawTiff raw = u16_image(10000, 8000, 16);
             raw.compression = COMPRESSION_LZW;
             return raw_file(d, "strip.tif", raw);
         },
         "strip of 10000 x 8000 samples of 2 bytes exceeds the decoding limit of 134217728 bytes", true},
        {"one_bit_samples",
         [](const ScratchDir& d) {
             RawTiff raw;
             raw.width = 8;
             raw.height = 2;
             raw.bits = 1;
             raw.data = {0xAA, 0x55};
             return raw_file(d, "bits.tif", raw);
         },
         "unsupported sample type: 1-bit unsigned integer samples", true},
        {"corrupt_lzw",
         [](const ScratchDir& d) {
             RawTiff raw = u16_image(kWidth, kHeight, 64);
             raw.compression = COMPRESSION_LZW;
             // 64 bytes of a fixed arithmetic pattern posing as LZW data.
             for (std::size_t i = 0; i < raw.data.size(); ++i) raw.data[i] = static_cast<unsigned char>(i * 37 + 11);
             return raw_file(d, "lzw.tif", raw);
         },
         "", false, false},
    };
    return cases;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class LoadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, ReportsTheCauseAndKeepsTheFrame) {
    const FailureCase& c = GetParam();
    ScratchDir dir;
    const std::string good = dir.file("good.tif");
    // File rows (1, 2, 3) and (4, 5, 6) flip to {4, 5, 6, 1, 2, 3} in the frame.
    write_tiff(good, 3, 2, SampleType::U16, [](std::uint32_t r, std::uint32_t col) { return 1.0 + 3 * r + col; });
    Frame frame;
    ASSERT_FALSE(frame.load_tiff(good));
    ASSERT_EQ(frame.data, (FrameBuffer{4, 5, 6, 1, 2, 3}));

    const std::string path = c.make(dir);
    ::testing::internal::CaptureStderr();
    const LoadError error = frame.load_tiff(path);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    if (c.exact)
        EXPECT_EQ(*error, c.expected);
    else
        EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
    EXPECT_EQ(printed, "");
    // Even on failure, name and shape must stay those of the good file.
    EXPECT_EQ(frame.name, good);
    EXPECT_EQ(frame.height, 2u);
    EXPECT_EQ(frame.width, 3u);
    if (c.data_kept)
        EXPECT_EQ(frame.data, (FrameBuffer{4, 5, 6, 1, 2, 3}));
    else
        EXPECT_TRUE(frame.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, LoadFailure, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- handles and threads

TEST(FrameLoad, LeavesNoDescriptorsBehind) {
    ScratchDir dir;
    const std::string good = dir.file("good.tif");
    write_pattern(good, SampleType::I16);
    std::vector<std::string> paths = {good};
    // Each case's make writes its file into dir, so failing paths are mixed with a good one.
    for (const FailureCase& c : failure_cases()) paths.push_back(c.make(dir));

    Frame frame;
    // 400 rounds over every path; a descriptor left open by any load or failure would show up as
    // growth in the count.
    const std::size_t before = test::open_fd_count();
    for (int round = 0; round < 400; ++round)
        for (const std::string& path : paths) (void)frame.load_tiff(path);
    EXPECT_EQ(test::open_fd_count(), before);
}

TEST(FrameLoad, ConcurrentLoadsKeepTheirOwnErrors) {
    ScratchDir dir;
    const std::string good = dir.file("good.tif");
    write_pattern(good, SampleType::U32);
    const std::string text = write_text(dir.file("text.tif"));
    const std::string cut = raw_file(dir, "cut.tif", u16_image(kWidth, kHeight, 700, kWidth * kHeight * 2));

    constexpr int kThreads = 8;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Frame frame;
            for (int i = 0; i < 300; ++i) {
                // The kind rotates with i + t, so the threads load different files at the same
                // moment; each error must match its own file, which shows that error text is not
                // mixed up between threads.
                const int kind = (i + t) % 3;
                const LoadError error = frame.load_tiff(kind == 0 ? good : kind == 1 ? text : cut);
                const bool right = kind == 0 ? !error && frame.data.size() == std::size_t{kWidth} * kHeight
                                   : kind == 1 ? error && error->find("Not a TIFF") != std::string::npos
                                               : error && error->find("Read error") != std::string::npos;
                // Mismatches are counted per thread and checked after join, since each thread
                // writes only its own slot.
                if (!right) ++wrong[t];
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestoral
