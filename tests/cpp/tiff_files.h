/*
 * Creates temporary directories and TIFF files for loader tests. ScratchDir makes a unique
 * directory that it deletes on destruction, and file() builds paths inside it. write_tiff writes
 * single-sample images of each SampleType through libtiff, using type_info for the tags and
 * store_sample for the bytes, and write_rgb_tiff writes a three-sample image. write_raw_tiff
 * assembles the bytes itself, so header fields can disagree with the data. find_on_path and
 * open_fd_count look up executables and count this process's open descriptors.
 */
#pragma once
// Scratch directories and small TIFF writers for the loader tests.
#include <stdlib.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame.h"

namespace kestoral::test {

// A fresh directory under $KESTORAL_TEST_TMP (or /tmp), removed with its content.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("KESTORAL_TEST_TMP");
        // The variable is used only when set and non-empty.
        std::filesystem::path root = base != nullptr && *base != '\0' ? base : "/tmp";
        std::filesystem::create_directories(root);
        std::string pattern = (root / "tiff-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be a writable buffer, and path_
        // is taken from it afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same directory a second time.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Bits per sample, the libtiff SampleFormat value and a short name for the type.
struct TypeInfo {
    std::uint16_t bits;
    std::uint16_t format;
    const char* name;
};

inline TypeInfo type_info(SampleType type) {
    switch (type) {
        case SampleType::U8: return {8, SAMPLEFORMAT_UINT, "u8"};
        case SampleType::U16: return {16, SAMPLEFORMAT_UINT, "u16"};
        case SampleType::U32: return {32, SAMPLEFORMAT_UINT, "u32"};
        case SampleType::U64: return {64, SAMPLEFORMAT_UINT, "u64"};
        case SampleType::I8: return {8, SAMPLEFORMAT_INT, "i8"};
        case SampleType::I16: return {16, SAMPLEFORMAT_INT, "i16"};
        case SampleType::I32: return {32, SAMPLEFORMAT_INT, "i32"};
        case SampleType::I64: return {64, SAMPLEFORMAT_INT, "i64"};
        case SampleType::F32: return {32, SAMPLEFORMAT_IEEEFP, "f32"};
        case SampleType::F64: return {64, SAMPLEFORMAT_IEEEFP, "f64"};
    }
    // Reached only for a value outside the listed enumerators.
    throw std::logic_error("unknown sample type");
}

// Holds every type handled by type_info and store_sample, so tests can loop over all of them.
inline constexpr SampleType kAllTypes[] = {SampleType::U8,  SampleType::U16, SampleType::U32, SampleType::U64,
                                           SampleType::I8,  SampleType::I16, SampleType::I32, SampleType::I64,
                                           SampleType::F32, SampleType::F64};

// Stores `value` as one sample of `type` (the value must be representable).
inline void store_sample(SampleType type, double value, unsigned char* out) {
    // memcpy writes in host byte order and needs no alignment at out, which may sit at any byte
    // offset in a row.
    const auto put = [out](auto sample) { std::memcpy(out, &sample, sizeof sample); };
    switch (type) {
        case SampleType::U8: put(static_cast<std::uint8_t>(value)); break;
        case SampleType::U16: put(static_cast<std::uint16_t>(value)); break;
        case SampleType::U32: put(static_cast<std::uint32_t>(value)); break;
        case SampleType::U64: put(static_cast<std::uint64_t>(value)); break;
        case SampleType::I8: put(static_cast<std::int8_t>(value)); break;
        case SampleType::I16: put(static_cast<std::int16_t>(value)); break;
        case SampleType::I32: put(static_cast<std::int32_t>(value)); break;
        case SampleType::I64: put(static_cast<std::int64_t>(value)); break;
        case SampleType::F32: put(static_cast<float>(value)); break;
        case SampleType::F64: put(value); break;
    }
}

// Writes a single-strip, uncompressed, one-sample image with libtiff; value(row, col)
// gives each sample, row 0 being the top row of the file.
inline void write_tiff(const std::string& path, std::uint32_t width, std::uint32_t height, SampleType type,
                       const std::function<double(std::uint32_t, std::uint32_t)>& value) {
    const TypeInfo info = type_info(type);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("cannot create " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, info.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, info.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // One scanline holds width samples of bits / 8 bytes each.
    const std::size_t bytes = info.bits / 8;
    std::vector<unsigned char> row(std::size_t{width} * bytes);
    bool ok = true;
    // The loop stops at the first failed scanline, but TIFFClose still runs before the throw.
    for (std::uint32_t r = 0; r < height && ok; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) store_sample(type, value(r, c), row.data() + c * bytes);
        ok = TIFFWriteScanline(tif, row.data(), r, 0) == 1;
    }
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// Writes a little-endian classic TIFF by hand, directory first and pixel data
// last, with whatever header it is told: forged sizes, truncated data, widths of 0.
struct RawTiff {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t bits = 8;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE;
    std::vector<unsigned char> data;      // what follows the directory
    // data holds whatever follows the directory.
    std::uint32_t declared_bytes = 0;     // StripByteCounts; 0 means data.size()
    std::uint32_t rows_per_strip = 0;     // 0 means height; the directory still lists one strip
};

// Layout: an 8-byte header, a 2-byte entry count, ten 12-byte entries, a 4-byte next-directory
// offset, then data. The data therefore starts at byte 134. The entries are listed in ascending
// tag order.
inline void write_raw_tiff(const std::string& path, const RawTiff& t) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    constexpr std::uint16_t kShort = 3, kLong = 4;
    constexpr std::uint32_t kEntries = 10;
    const std::uint32_t data_offset = 8 + 2 + kEntries * 12 + 4;
    const Entry entries[kEntries] = {
        {TIFFTAG_IMAGEWIDTH, kLong, t.width},
        {TIFFTAG_IMAGELENGTH, kLong, t.height},
        {TIFFTAG_BITSPERSAMPLE, kShort, t.bits},
        {TIFFTAG_COMPRESSION, kShort, t.compression},
        {TIFFTAG_PHOTOMETRIC, kShort, PHOTOMETRIC_MINISBLACK},
        {TIFFTAG_STRIPOFFSETS, kLong, data_offset},
        {TIFFTAG_SAMPLESPERPIXEL, kShort, 1},
        {TIFFTAG_ROWSPERSTRIP, kLong, t.rows_per_strip != 0 ? t.rows_per_strip : t.height},
        {TIFFTAG_STRIPBYTECOUNTS, kLong,
         t.declared_bytes != 0 ? t.declared_bytes : static_cast<std::uint32_t>(t.data.size())},
        {TIFFTAG_SAMPLEFORMAT, kShort, t.format},
    };
    std::vector<unsigned char> out;
    const auto put = [&out](auto v) {
        unsigned char b[sizeof v];
        std::memcpy(b, &v, sizeof v);  // the tests run on little-endian machines
        out.insert(out.end(), b, b + sizeof v);
    };
    // "II" marks little-endian byte order, and 42 is the TIFF magic number; the first directory
    // follows at offset 8.
    out.insert(out.end(), {'I', 'I', 42, 0});
    put(std::uint32_t{8});
    put(static_cast<std::uint16_t>(kEntries));
    for (const Entry& e : entries) {
        put(e.tag);
        put(e.type);
        // Every entry has count 1, so its value fits in the 4-byte field. A SHORT value takes the
        // first two bytes and is padded with zeros.
        put(std::uint32_t{1});
        if (e.type == kShort) {
            put(static_cast<std::uint16_t>(e.value));
            put(std::uint16_t{0});
        } else {
            put(e.value);
        }
    }
    // A zero next-directory offset ends the directory chain.
    put(std::uint32_t{0});
    out.insert(out.end(), t.data.begin(), t.data.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
}

// The full path of `program` on PATH, or empty.
// A width x height 8-bit RGB image (three samples per pixel), every sample 7.
inline void write_rgb_tiff(const std::string& path, std::uint32_t width, std::uint32_t height) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // ASSERT_NE returns from this void function when the open fails.
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<unsigned char> row(3 * width, 7);
    for (std::uint32_t r = 0; r < height; ++r) TIFFWriteScanline(tif, row.data(), r, 0);
    TIFFClose(tif);
}

// Splits PATH at ':' and returns the first candidate that access() reports as executable. Empty
// components are skipped rather than read as the current directory. Example: "/a::/b" tries
// /a/program, skips the empty component, then tries /b/program.
inline std::string find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t start = 0;
    // The <= lets the last component, after the final colon, be tried too.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Number of open descriptors of this process.
inline std::size_t open_fd_count() {
    std::size_t count = 0;
    // Lists /proc/self/fd, so it works only where that directory exists, as on Linux.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace kestoral::test
