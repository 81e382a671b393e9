/*
 * Decodes the first image of a TIFF file through libtiff's client interface, which reads a
 * descriptor from open_regular_file via callbacks that never write and never map the file.
 * decode_first_tiff_image checks the header first: one sample per pixel, a supported sample type,
 * the size caps, and that every strip or tile lies in the file. Only then does it call the sink's
 * start and hand it rows, read directly with pread for uncompressed strips and through libtiff's
 * encoded reads otherwise. Where the failure helper builds the error text, it prefers the first
 * read errno, then libtiff's first error, then a fixed fallback. Frame::load_tiff plugs in a
 * FrameSink that widens samples to double and stores rows bottom-up.
 */
#include "frame.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "regular_file.h"

namespace kestoral {

// The return value of madvise is ignored, and a single-threaded arena gets no advice at all.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    // A thread alone writes each small page while it is still in cache from its
    // zeroing; a huge page is zeroed far ahead of its use. Only advice: where it
    // is refused the array keeps small pages.
    if (tbb::this_task_arena::max_concurrency() > 1) (void)madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

std::uint32_t sample_bytes(SampleType type) noexcept {
    switch (type) {
        case SampleType::U8:
        case SampleType::I8: return 1;
        case SampleType::U16:
        case SampleType::I16: return 2;
        case SampleType::U32:
        case SampleType::I32:
        case SampleType::F32: return 4;
        case SampleType::U64:
        case SampleType::I64:
        case SampleType::F64: return 8;
    }
    // Reached only for a value outside the enumerators, so callers then see a width of 0.
    return 0;
}

namespace {

// Counts samples at their stored width, before widening. A 256 MiB image of U8 samples therefore
// becomes 2 GiB of doubles in a frame.
constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{256} << 20;  // one whole image
// Applies only to tiles and compressed strips. Uncompressed strips are read in chunks and never
// need a whole-strip buffer.
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{128} << 20;    // one decoded strip or tile
// Caps on libtiff's own buffers (directory arrays, compressed strips), so that
// a forged header cannot make it allocate without bound either.
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{256} << 20;
// Cumulative cap for one open, twice the single-allocation cap.
constexpr tmsize_t kMaxLibtiffTotal = tmsize_t{512} << 20;

// TIFFClose ends in close_proc, which leaves the descriptor open; RegularFile still owns it and
// closes it.
struct TiffCloser {
    void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Releases the open options once TIFFClientOpenExt has returned, whether or not the open
// succeeded.
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// The descriptor libtiff reads through. It stays ours: libtiff's close does nothing.
struct FileSource {
    // Borrowed from the RegularFile in decode_first_tiff_image, which is declared before the TIFF
    // handle and so outlives it.
    int fd;
    // Kept separate from libtiff's message so that an I/O failure is reported with strerror-style
    // text instead of a decoder symptom.
    int read_errno = 0;  // first failed read(2), reported with the OS text
};

// Loops until `size` bytes have arrived or end of file. At end of file it returns the shorter
// count, so libtiff itself sees the short read. An error returns -1 even if some bytes were
// already read.
tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* source = static_cast<FileSource*>(handle);
    auto* out = static_cast<char*>(buffer);
    tmsize_t done = 0;
    while (done < size) {
        // Each request is capped at SSIZE_MAX, because read takes a size_t but can only report an
        // ssize_t.
        const auto chunk = static_cast<std::size_t>(std::min<tmsize_t>(size - done, SSIZE_MAX));
        const ssize_t n = read_retrying(source->fd, out + done, chunk);
        if (n < 0) {
            // Only the first errno is kept; later failures are consequences of it.
            if (source->read_errno == 0) source->read_errno = errno;
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Reads `size` bytes at `offset`, as read_proc does: false on a failed or short read.
bool read_at(FileSource& source, void* buffer, std::size_t size, std::uint64_t offset) {
    // pread leaves the file position alone, so these reads do not disturb the offsets libtiff
    // seeks to.
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t chunk = std::min<std::size_t>(size - done, SSIZE_MAX);
        const ssize_t n = pread_retrying(source.fd, out + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (source.read_errno == 0) source.read_errno = errno;
            return false;
        }
        // Unlike read_proc, end of file before `size` bytes counts as failure, since every
        // in-place strip was checked to fit in the file.
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file is opened with "r", so libtiff should never write; any write attempt fails.
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

// Offsets above INT64_MAX cannot be represented as off_t. They are refused instead of being cast
// to a negative position.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    if (offset > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
    const off_t at = ::lseek(static_cast<FileSource*>(handle)->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

// Leaves the descriptor open for its owner.
int close_proc(thandle_t) { return 0; }

// An fstat failure reports size 0, which libtiff treats as an empty file.
toff_t size_proc(thandle_t handle) {
    struct stat st {};
    if (::fstat(static_cast<FileSource*>(handle)->fd, &st) != 0) return 0;
    return static_cast<toff_t>(st.st_size);
}

// Never map: a file truncated while mapped would kill the process with SIGBUS.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
// Never called with a real mapping, since map_proc returns 0 and refuses every map.
void unmap_proc(thandle_t, void*, toff_t) {}

// Per-open diagnostics: keeps the first error, which names the cause; later
// ones are consequences. Nothing reaches libtiff's process-wide handlers.
struct Diagnostics {
    // Points at the caller's path, so the path must outlive the open. It is compared with
    // libtiff's module name to avoid repeating the file name.
    const std::string* file_name;
    // Stays empty if formatting failed, so the failure helper falls through to its fallback text.
    std::string first_error;
    // Set before formatting, so even a message that could not be formatted blocks all later ones.
    bool failed = false;
};

// Formats in two passes. A copy of the va_list measures the length, since a va_list can be
// consumed only once. The text is then written into a buffer one byte longer for the terminating
// NUL, and the NUL is trimmed off. Returning 1 marks the error as handled, so libtiff's global
// handler is not called.
int on_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    auto* diagnostics = static_cast<Diagnostics*>(user_data);
    if (diagnostics->failed) return 1;
    diagnostics->failed = true;
    try {
        va_list counting;
        va_copy(counting, args);
        // A negative length means an encoding error; the text then stays empty.
        const int length = std::vsnprintf(nullptr, 0, format, counting);
        va_end(counting);
        std::string text;
        if (length > 0) {
            text.resize(static_cast<std::size_t>(length) + 1);
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<std::size_t>(length));
        }
        // libtiff names the module, or the file where it has nothing better.
        if (module != nullptr && *module != '\0' && *diagnostics->file_name != module)
            text = std::string(module) + ": " + text;
        diagnostics->first_error = std::move(text);
    } catch (...) {
        // Unwinding through libtiff is not allowed; the caller falls back to its own text.
    }
    return 1;
}

// Warnings are dropped; they never affect the outcome of a load.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Returns a null pointer when libtiff refuses the header; diagnostics and source.read_errno then
// say why. In the mode string, "r" opens read-only and "m" turns off memory mapping, in line with
// map_proc.
TiffPtr open_tiff(const std::string& path, FileSource& source, Diagnostics& diagnostics) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    // Surfaces as an exception that Frame::load_tiff turns into "out of memory".
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAlloc);
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(options.get(), kMaxLibtiffTotal);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &diagnostics);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, nullptr);
    // "c": a single uncompressed strip stays one strip; libtiff would cut it into
    // strips of one row, each read by a system call of its own.
    return TiffPtr(TIFFClientOpenExt(path.c_str(), "rmc", &source, read_proc, write_proc, seek_proc, close_proc,
                                     size_proc, map_proc, unmap_proc, options.get()));
}

// Used only to word the unsupported-type message.
const char* format_name(std::uint16_t format) {
    switch (format) {
        case SAMPLEFORMAT_UINT: return "unsigned integer";
        case SAMPLEFORMAT_INT: return "signed integer";
        case SAMPLEFORMAT_IEEEFP: return "IEEE float";
        case SAMPLEFORMAT_VOID: return "untyped";
        case SAMPLEFORMAT_COMPLEXINT: return "complex integer";
        case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex IEEE float";
        default: return "unknown";
    }
}

// Accepts only 8/16/32/64-bit integers and 32/64-bit floats. For example 1-bit bilevel, 12-bit or
// complex samples give nullopt, and so does a file without BitsPerSample, since the caller
// defaults it to 1.
std::optional<SampleType> sample_type_of(std::uint16_t format, std::uint16_t bits) {
    switch (format) {
        case SAMPLEFORMAT_UINT:
            switch (bits) {
                case 8: return SampleType::U8;
                case 16: return SampleType::U16;
                case 32: return SampleType::U32;
                case 64: return SampleType::U64;
            }
            break;
        case SAMPLEFORMAT_INT:
            switch (bits) {
                case 8: return SampleType::I8;
                case 16: return SampleType::I16;
                case 32: return SampleType::I32;
                case 64: return SampleType::I64;
            }
            break;
        case SAMPLEFORMAT_IEEEFP:
            switch (bits) {
                case 32: return SampleType::F32;
                case 64: return SampleType::F64;
            }
            break;
    }
    return std::nullopt;
}

template <class T>
void widen(const unsigned char* samples, double* out, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, samples + std::size_t{i} * sizeof(T), sizeof(T));
        out[i] = static_cast<double>(value);
    }
}

}  // namespace

// A count of 0 writes nothing. F64 samples are already doubles, so they are copied without
// conversion.
void widen_samples(SampleType type, const unsigned char* samples, double* out, std::uint32_t count) noexcept {
    switch (type) {
        case SampleType::U8: widen<std::uint8_t>(samples, out, count); break;
        case SampleType::U16: widen<std::uint16_t>(samples, out, count); break;
        case SampleType::U32: widen<std::uint32_t>(samples, out, count); break;
        case SampleType::U64: widen<std::uint64_t>(samples, out, count); break;
        case SampleType::I8: widen<std::int8_t>(samples, out, count); break;
        case SampleType::I16: widen<std::int16_t>(samples, out, count); break;
        case SampleType::I32: widen<std::int32_t>(samples, out, count); break;
        case SampleType::I64: widen<std::int64_t>(samples, out, count); break;
        case SampleType::F32: widen<float>(samples, out, count); break;
        case SampleType::F64: std::memcpy(out, samples, std::size_t{count} * sizeof(double)); break;
    }
}

namespace {

// Writes decoded samples into a Frame's buffer, turned upside down so that frame row 0 is the
// file's last row.
class FrameSink final : public TiffSink {
public:
    explicit FrameSink(FrameBuffer& data) : data_(data) {}

    // touched_ tells load_tiff that the buffer may now be resized or partly overwritten, so it is
    // no longer the previous image.
    LoadError start(std::uint32_t width, std::uint32_t height, SampleType type) override {
        width_ = width;
        height_ = height;
        type_ = type;
        touched_ = true;
        // Shrinking or keeping the size costs nothing: same-size reloads neither
        // allocate nor clear. New elements are left unwritten until decoded.
        data_.resize(std::size_t{width} * height);
        return std::nullopt;
    }

    // File row `row` goes to frame row height-1-row. For example, with height 4 and width 10, file
    // row 0, col 2 starts at element 3*10+2 = 32.
    void put(std::uint32_t row, std::uint32_t col, std::uint32_t count, const unsigned char* samples) override {
        widen_samples(type_, samples, data_.data() + std::size_t{height_ - 1 - row} * width_ + col, count);
    }

    bool touched() const noexcept { return touched_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }

private:
    // A reference to Frame::data, so the sink must not outlive the frame it fills.
    FrameBuffer& data_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    SampleType type_ = SampleType::U8;
    bool touched_ = false;
};

// Bytes of rows read at once: they stay in a core's own cache while they are
// widened into the frame.
constexpr std::uint64_t kRowChunkBytes = std::uint64_t{512} << 10;

// In native byte order, as libtiff hands samples over.
void swab_samples(unsigned char* data, std::uint64_t count, std::uint32_t bytes) {
    // Here `count` is a number of samples, not bytes. One-byte samples need no swap.
    switch (bytes) {
        case 2: TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(data), static_cast<tmsize_t>(count)); break;
        case 4: TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(data), static_cast<tmsize_t>(count)); break;
        case 8: TIFFSwabArrayOfLong8(reinterpret_cast<std::uint64_t*>(data), static_cast<tmsize_t>(count)); break;
        default: break;
    }
}

// The rows of uncompressed strips, read from where the directory puts them,
// a chunk at a time, each chunk turned as libtiff turns an uncompressed strip:
// bits to the host's fill order, then bytes to its byte order. Every strip was
// checked to lie inside the file. Returns the strip whose read failed.
std::optional<std::uint32_t> read_rows_in_place(TIFF* tif, FileSource& source, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t rows_per_strip,
                                                std::uint32_t bytes, RowOrder order, TiffSink& sink) {
    const std::uint64_t row_bytes = std::uint64_t{width} * bytes;
    // Rows per chunk: as many as fit in 512 KiB, at least one and at most one strip. For example,
    // width 1000 of U16 gives 2000-byte rows and 524288/2000 = 262 rows.
    const std::uint64_t chunk_rows =
        std::min<std::uint64_t>(rows_per_strip, std::max<std::uint64_t>(1, kRowChunkBytes / row_bytes));
    // One buffer, sized for the largest chunk, is reused for every chunk of every strip.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(chunk_rows * row_bytes));
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    // Files without a FillOrder tag get the default MSB2LSB, which needs no bit reversal.
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
    const bool swapped = TIFFIsByteSwapped(tif) != 0;
    const bool bottom_first = order == RowOrder::BottomRowsFirst;
    // Rounds up so that a partial last strip is counted.
    const std::uint64_t strips = (std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip;
    for (std::uint64_t k = 0; k < strips; ++k) {
        // y is the first row of strip k. Strips are taken last first when rows go out bottom
        // first.
        const std::uint64_t y = (bottom_first ? strips - 1 - k : k) * rows_per_strip;
        const std::uint32_t strip = TIFFComputeStrip(tif, static_cast<std::uint32_t>(y), 0);
        const std::uint64_t offset = TIFFGetStrileOffset(tif, strip);
        // The last strip may be short. For example, height 10 with 4 rows per strip gives strips
        // at y = 0, 4 and 8, and the last holds 2 rows.
        const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height - y);
        const std::uint64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
        for (std::uint64_t j = 0; j < chunks; ++j) {
            // Chunks are reversed inside a strip, and rows inside a chunk, so in bottom-first
            // order every row reaches the sink in strictly descending order.
            const std::uint64_t r = (bottom_first ? chunks - 1 - j : j) * chunk_rows;
            const std::uint64_t n = std::min(chunk_rows, rows - r);
            const auto size = static_cast<std::size_t>(n * row_bytes);
            // The errno, if any, is already in source; the caller reports this strip through its
            // failure helper.
            if (!read_at(source, chunk.data(), size, offset + r * row_bytes)) return strip;
            // Reverses the bits within each byte, as libtiff does for LSB-first data.
            if (fill_order == FILLORDER_LSB2MSB) TIFFReverseBits(chunk.data(), static_cast<tmsize_t>(size));
            if (swapped) swab_samples(chunk.data(), n * width, bytes);
            for (std::uint64_t m = 0; m < n; ++m) {
                const std::uint64_t i = bottom_first ? n - 1 - m : m;
                // Always whole rows from column 0, as BottomRowsFirst requires.
                sink.put(static_cast<std::uint32_t>(y + r + i), 0, width, chunk.data() + i * row_bytes);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

LoadError decode_first_tiff_image(const std::string& path, TiffSink& sink, RowOrder order) {
    // Declared before the TIFF handle, so the handle is closed first and the descriptor is still
    // open while libtiff shuts down.
    RegularFile file;
    if (LoadError refused = open_regular_file(path, file)) return refused;

    FileSource source{file.fd.get()};
    Diagnostics diagnostics{&path, {}, false};
    const TiffPtr tiff = open_tiff(path, source, diagnostics);
    TIFF* const tif = tiff.get();
    // Prefers the recorded OS error, then libtiff's first message, then the caller's text.
    const auto failure = [&](std::string fallback) -> LoadError {
        if (source.read_errno != 0) return os_error_text(source.read_errno);
        if (!diagnostics.first_error.empty()) return diagnostics.first_error;
        return fallback;
    };
    // A null handle means libtiff refused the header or could not read it.
    if (tif == nullptr) return failure("cannot read the TIFF header");

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Width and length have no default; a file without them is refused.
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1)
        return failure("missing image dimensions");
    // These start at the TIFF defaults. A missing BitsPerSample therefore reads as 1-bit and is
    // later refused as unsupported.
    std::uint16_t samples_per_pixel = 1;
    std::uint16_t bits = 1;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // Refusals of valid but unsupported files carry their own exact text, without going through
    // the failure helper.
    if (samples_per_pixel != 1) return "unsupported samples per pixel: " + std::to_string(samples_per_pixel);
    const std::optional<SampleType> type = sample_type_of(format, bits);
    if (!type)
        return "unsupported sample type: " + std::to_string(bits) + "-bit " + format_name(format) + " samples";
    const std::uint64_t bytes = sample_bytes(*type);

    std::uint64_t image_bytes = 0;  // width * height itself cannot overflow 64 bits
    // For example, 10000 x 10000 F32 samples make 400,000,000 bytes, over the 268,435,456-byte
    // cap, so the file is refused.
    if (__builtin_mul_overflow(std::uint64_t{width} * height, bytes, &image_bytes) || image_bytes > kMaxDecodedBytes)
        return "image of " + std::to_string(width) + " x " + std::to_string(height) + " samples of " +
               std::to_string(bytes) + " bytes exceeds the decoding limit of " + std::to_string(kMaxDecodedBytes) +
               " bytes";

    const bool tiled = TIFFIsTiled(tif) != 0;
    std::uint32_t block_width = width;
    std::uint32_t block_height = 0;
    if (tiled) {
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &block_width) != 1 ||
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &block_height) != 1 || block_width == 0 || block_height == 0)
            return failure("invalid tile size");
    } else {
        // A RowsPerStrip of 0 or above the height is clamped to the height, so one strip covers
        // the whole image.
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &block_height);
        if (block_height == 0 || block_height > height) block_height = height;
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // Uncompressed strips are read where they lie, a chunk of rows at a time, so
    // the image's own limit is theirs.
    const bool rows_in_place = !tiled && compression == COMPRESSION_NONE;
    std::uint64_t block_bytes = 0;
    // The product is still checked for overflow for in-place strips, but it is capped only for
    // tiles and compressed strips.
    if (__builtin_mul_overflow(std::uint64_t{block_width} * block_height, bytes, &block_bytes) ||
        (!rows_in_place && block_bytes > kMaxBlockBytes))
        return std::string(tiled ? "tile" : "strip") + " of " + std::to_string(block_width) + " x " +
               std::to_string(block_height) + " samples of " + std::to_string(bytes) +
               " bytes exceeds the decoding limit of " + std::to_string(kMaxBlockBytes) + " bytes";

    // A forged header must not cost a full-size buffer: blocks whose data cannot
    // be in the file are refused before the sink sizes anything.
    if (width != 0 && height != 0) {
        // Visits every tile, and every strip once, because the inner loop breaks after its first
        // step when the image is striped.
        const std::uint64_t file_size = file.size;
        const std::uint64_t block_row_bytes = std::uint64_t{block_width} * bytes;
        for (std::uint64_t y = 0; y < height; y += block_height) {
            const std::uint64_t rows = std::min<std::uint64_t>(block_height, height - y);
            for (std::uint64_t x = 0; x < width; x += block_width) {
                const std::uint32_t index =
                    tiled ? TIFFComputeTile(tif, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0)
                          : TIFFComputeStrip(tif, static_cast<std::uint32_t>(y), 0);
                const char* kind = tiled ? "tile " : "strip ";
                int missing = 0;
                // missing is set when the directory has no entry for this index.
                const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, index, &missing);
                if (missing != 0) return failure(std::string("cannot decode ") + kind + std::to_string(index));
                // Offset 0 is the file header: libtiff's filler for offsets the directory lacks.
                if (offset == 0) return std::string("Read error on ") + kind + std::to_string(index) + ": no data";
                // Uncompressed data is read in place, so all of it must be there;
                // compressed data must at least start inside the file.
                const std::uint64_t needed =
                    compression == COMPRESSION_NONE ? (tiled ? block_bytes : rows * block_row_bytes) : 1;
                // For uncompressed data, `needed` covers the whole block; the last strip counts
                // only its own rows. For compressed data it is one byte.
                std::uint64_t end = 0;
                if (__builtin_add_overflow(offset, needed, &end) || end > file_size)
                    return std::string("Read error on ") + kind + std::to_string(index) + ": data at offset " +
                           std::to_string(offset) + " reach past the end of the file (" + std::to_string(file_size) +
                           " bytes)";
                // A strip spans the full width, so one step across is enough.
                if (!tiled) break;
            }
        }
    }

    // Called only after every check has passed, so a refused header leaves the sink, and a frame's
    // data, untouched.
    if (LoadError refused = sink.start(width, height, *type)) return refused;
    // An empty image still reaches start, which can size the sink to zero, but there is nothing to
    // decode.
    if (width == 0 || height == 0) return std::nullopt;
    if (rows_in_place) {
        if (const std::optional<std::uint32_t> strip = read_rows_in_place(
                tif, source, width, height, block_height, static_cast<std::uint32_t>(bytes), order, sink))
            return failure("cannot decode strip " + std::to_string(*strip));
        return std::nullopt;
    }

    // Sized for a full strip or tile and reused for every block. Edge tiles are padded to this
    // size in the file.
    std::vector<unsigned char> block(static_cast<std::size_t>(block_bytes));
    const std::uint64_t block_row_bytes = std::uint64_t{block_width} * bytes;
    const bool bottom_first = order == RowOrder::BottomRowsFirst;
    // Bottom rows first, a row of tiles is put together before its rows go out whole.
    const std::uint64_t row_bytes = std::uint64_t{width} * bytes;
    // Holds one band of full-width rows. It is used only for tiles read bottom first, where a band
    // must be assembled from its tiles.
    std::vector<unsigned char> tile_rows;
    if (tiled && bottom_first)
        tile_rows.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block_height, height) * row_bytes));
    // Bands are strip or tile rows, rounded up so that a partial last band is counted.
    const std::uint64_t bands = (std::uint64_t{height} + block_height - 1) / block_height;
    for (std::uint64_t k = 0; k < bands; ++k) {
        const std::uint64_t y = (bottom_first ? bands - 1 - k : k) * block_height;
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_height, height - y));
        const auto row_at = [&](std::uint32_t m) { return bottom_first ? rows - 1 - m : m; };
        if (!tiled) {
            const std::uint32_t strip = TIFFComputeStrip(tif, static_cast<std::uint32_t>(y), 0);
            // A short last strip asks only for its own rows. A read of fewer bytes than wanted is
            // a failure.
            const auto wanted = static_cast<tmsize_t>(rows * block_row_bytes);
            if (TIFFReadEncodedStrip(tif, strip, block.data(), wanted) < wanted)
                return failure("cannot decode strip " + std::to_string(strip));
            for (std::uint32_t m = 0; m < rows; ++m) {
                const std::uint32_t i = row_at(m);
                sink.put(static_cast<std::uint32_t>(y + i), 0, width, block.data() + i * block_row_bytes);
            }
            continue;
        }
        // Tiles across the band, left to right, each decoded into the block buffer.
        for (std::uint64_t x = 0; x < width; x += block_width) {
            const std::uint32_t tile =
                TIFFComputeTile(tif, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0);
            const auto wanted = static_cast<tmsize_t>(block_bytes);
            // Edge tiles are asked for at full size, since tiles are stored padded.
            if (TIFFReadEncodedTile(tif, tile, block.data(), wanted) < wanted)
                return failure("cannot decode tile " + std::to_string(tile));
            // Only the columns inside the image are kept. For example, width 1000 with 256-wide
            // tiles leaves 232 columns in the tile at x = 768.
            const auto cols = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_width, width - x));
            for (std::uint32_t i = 0; i < rows; ++i) {
                // Copies each tile row into its band row at column x, so that whole rows can be
                // emitted once every tile of the band is in.
                if (bottom_first)
                    std::memcpy(tile_rows.data() + i * row_bytes + x * bytes, block.data() + i * block_row_bytes,
                                static_cast<std::size_t>(std::uint64_t{cols} * bytes));
                else
                    sink.put(static_cast<std::uint32_t>(y + i), static_cast<std::uint32_t>(x), cols,
                             block.data() + i * block_row_bytes);
            }
        }
        // The assembled band goes out last row first.
        if (bottom_first) {
            for (std::uint32_t m = 0; m < rows; ++m) {
                const std::uint32_t i = row_at(m);
                sink.put(static_cast<std::uint32_t>(y + i), 0, width, tile_rows.data() + i * row_bytes);
            }
        }
    }
    return std::nullopt;
}

// The default AsStored order is used because FrameSink flips rows itself.
LoadError Frame::load_tiff(std::string path) {
    FrameSink sink(data);
    LoadError error;
    try {
        error = decode_first_tiff_image(path, sink);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    if (error) {
        // Half-written data must not pass for the previous image.
        if (sink.touched()) data.clear();
        return error;
    }
    // Updated only on success, so a failed load keeps the old name and dimensions.
    height = sink.height();
    width = sink.width();
    name = std::move(path);
    return std::nullopt;
}

}  // namespace kestoral
