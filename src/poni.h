#pragma once
// Detector geometry as read from a PONI file (or built by the Python layer from a
// PONI dictionary). Values are stored exactly as read: no units, no range checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestoral {

struct PoniGeometry {
    std::string spline_file;  // kept as text, never opened; may hold non-UTF-8 bytes
    double pixel1 = 0.0;      // m, along rows
    double pixel2 = 0.0;      // m, along columns
    double distance = 0.0;    // m
    double poni1 = 0.0;       // m, along rows
    double poni2 = 0.0;       // m, along columns
    double rot1 = 0.0;        // rad
    double rot2 = 0.0;        // rad
    double rot3 = 0.0;        // rad
    double wavelength = 0.0;  // m

    bool operator==(const PoniGeometry&) const = default;
};

// The longest line the text readers (PONI and .D files) take: such lines are short by
// nature, and a longer one is refused before more of it is held.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Where a text reader's lines go. A line ends at '\n' and one '\r' right before it
// belongs to the ending; the last line needs no '\n'. Lines are numbered from 1.
class LineSink {
public:
    virtual void line(std::string_view text, std::uint64_t number) = 0;
    // Called instead of line() for a line longer than kMaxLineBytes; must throw.
    [[noreturn]] virtual void too_long(std::uint64_t number) = 0;

protected:
    ~LineSink() = default;
};

// Reads the regular file at `path` through an 8 KiB buffer and hands its lines to
// `sink`. Returns the error text (no prefix) when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_file_lines(const std::string& path, LineSink& sink);

// The same for text already in memory.
void split_lines(std::string_view text, LineSink& sink);

// Reads and parses a PONI text file. Every failure is a ValueError beginning
// "Failed to load PONI: " (OS failures end in " (os error N)", a line longer than
// kMaxLineBytes gives "line N is too long").
PoniGeometry load_poni_file(const std::string& path);

// Parses PONI text already in memory; same rules and messages as load_poni_file.
PoniGeometry parse_poni_text(std::string_view text);

// The float grammar of PONI values: optional sign, then digits with an optional
// decimal point and an optional exponent, or inf / infinity / nan in any case.
// Throws ValueError with "cannot parse float from empty string" or
// "invalid float literal" (no prefix).
double parse_poni_float(std::string_view text);

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text
// (bytes that are not well-formed UTF-8 are not space), as the PONI reader does.
std::string_view trim_white_space(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace kestoral
