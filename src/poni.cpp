/*
 * Reads PONI geometry text into a PoniGeometry. LineSplitter cuts bytes into numbered lines and
 * passes them to PoniReader, which splits each line at its first colon, trims Unicode white space
 * from both sides and parses the recognised keys. Numbers go through parse_poni_float, a strict
 * decimal grammar plus inf, infinity and nan, with out-of-range literals turned into 0 or
 * infinity. Any failure, whether a bad number, an overlong line or a file error, is thrown as
 * ValueError with the kPrefix text in front. A repeated key overwrites the earlier value, and
 * unknown keys are ignored.
 */
#include "poni.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "error.h"
#include "regular_file.h"

namespace kestoral {
namespace {

constexpr std::string_view kPrefix = "Failed to load PONI: ";

// This is the single exit for every error of this file; it always throws.
[[noreturn]] void fail(std::string_view what) {
    std::string message(kPrefix);
    message += what;
    throw ValueError(message);
}

// --- Unicode White_Space trimming over UTF-8 bytes (invalid bytes are not space) ---

bool is_white_space(char32_t c) {
    // The first range covers tab, line feed, vertical tab, form feed and carriage return.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at the start of `s`; length 0 when it is not one.
struct Decoded {
    char32_t c;
    std::size_t length;
};

// Overlong forms are rejected through min, as are surrogates and values above 0x10FFFF; lead bytes
// C0, C1 and F5–FF and stray continuation bytes also give length 0. For example, E2 80 A8 builds
// 0x02, then 0x80, then 0x2028.
Decoded decode_first(std::string_view s) {
    if (s.empty()) return {0, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t c;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of s is not one character.
    if (s.size() < length) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, length};
}

// Trimming stops at the first byte that does not decode to white space, so invalid bytes at either
// end are kept.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const Decoded d = decode_first(s);
        if (d.length == 0 || !is_white_space(d.c)) break;
        s.remove_prefix(d.length);
    }
    while (!s.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const Decoded d = decode_first(s.substr(start));
        // The decoded length must reach exactly to the end. For "x\xC2\xA0", start backs up to the
        // C2 byte and NBSP (length 2) is removed; a valid character followed by stray continuation
        // bytes is left alone.
        if (d.length != s.size() - start || !is_white_space(d.c)) break;
        s.remove_suffix(d.length);
    }
    return s;
}

// Only a is folded to lower case, so b must already be lower case, as the literals passed to it
// are.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// --- line application ---

class PoniReader final : public LineSink {
public:
    void line(std::string_view line, std::uint64_t) override {
        // Only a '#' in the very first byte marks a comment; " # x" is parsed as a key.
        if (!line.empty() && line.front() == '#') return;
        // Without a colon the whole trimmed line is the key and the value is empty, so a numeric
        // key then fails with "cannot parse float from empty string". Key matching is exact and
        // case-sensitive.
        const std::size_t colon = line.find(':');
        const std::string_view key = trim(line.substr(0, colon));
        // Splitting at the first colon lets a value such as a SplineFile path contain further
        // colons.
        const std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
        if (key == "Poni1") {
            g_.poni1 = number(value);
        } else if (key == "Poni2") {
            g_.poni2 = number(value);
        } else if (key == "PixelSize1") {
            g_.pixel1 = number(value);
        } else if (key == "PixelSize2") {
            g_.pixel2 = number(value);
        } else if (key == "Distance") {
            g_.distance = number(value);
        } else if (key == "Rot1") {
            g_.rot1 = number(value);
        } else if (key == "Rot2") {
            g_.rot2 = number(value);
        } else if (key == "Rot3") {
            g_.rot3 = number(value);
        } else if (key == "Wavelength") {
            g_.wavelength = number(value);
        } else if (key == "SplineFile") {
            // The spline file is kept as the trimmed text without any check.
            g_.spline_file.assign(value);
        } else if (key == "Detector_config") {
            detector_config(value);
        }
    }

    // number is the line number of the overlong line, counted from 1.
    [[noreturn]] void too_long(std::uint64_t number) override {
        fail("line " + std::to_string(number) + " is too long");
    }

    // g_ is moved out, so this is called once, after all lines have been read.
    PoniGeometry take() { return std::move(g_); }

private:
    // Parse errors are rethrown with the prefix; fail never returns, so no value follows the
    // catch.
    static double number(std::string_view value) {
        try {
            return parse_poni_float(value);
        } catch (const ValueError& e) {
            fail(e.text());
        }
    }

    // A one-line object such as {"pixel1": 7.5e-05, "pixel2": 7.5e-05, "max_shape": [..]}.
    void detector_config(std::string_view value) {
        // Resetting first means a config that lacks pixel1 or pixel2 gives 0 for it, not an
        // earlier PixelSize value.
        g_.pixel1 = 0.0;
        g_.pixel2 = 0.0;
        // Without two single-byte ends to drop there is nothing to read.
        if (value.size() < 2 || static_cast<unsigned char>(value.front()) >= 0x80 ||
            static_cast<unsigned char>(value.back()) >= 0x80)
            return;
        // The two end bytes are dropped whatever they are; they are not checked to be braces.
        std::string_view inner = value.substr(1, value.size() - 2);
        while (true) {
            // Every comma splits, so `"max_shape": [1043, 981]` becomes `"max_shape": [1043`,
            // which is ignored as an unknown key, and ` 981]`, which is skipped for having no
            // colon.
            const std::size_t comma = inner.find(',');
            const std::string_view piece = inner.substr(0, comma);
            const std::size_t colon = piece.find(':');
            if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
                const std::string_view sub_key = trim(piece.substr(0, colon));
                const std::string_view sub_value = trim(piece.substr(colon + 1));
                // The key is compared with its quotes after trimming, so single quotes or other
                // spellings do not match.
                if (sub_key == "\"pixel1\"") {
                    g_.pixel1 = number(sub_value);
                } else if (sub_key == "\"pixel2\"") {
                    g_.pixel2 = number(sub_value);
                }
            }
            if (comma == std::string_view::npos) break;
            inner.remove_prefix(comma + 1);
        }
    }

    PoniGeometry g_;
};

// Cuts bytes that arrive in pieces into lines, holding at most kMaxLineBytes + 1 bytes
// of an unfinished line (the '\r' that may belong to its ending).
class LineSplitter {
public:
    explicit LineSplitter(LineSink& sink) : sink_(sink) {}

    // pending_ carries an unfinished line from one call to the next.
    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t nl = bytes.find('\n');
            if (nl == std::string_view::npos) {
                // The pending part and the new bytes together may reach kMaxLineBytes + 1, the
                // extra byte leaving room for a '\r' that a later '\n' would remove.
                if (bytes.size() > kMaxLineBytes + 1 - pending_.size()) sink_.too_long(number_);
                pending_.append(bytes);
                return;
            }
            std::string_view line = bytes.substr(0, nl);
            if (!pending_.empty()) {
                if (line.size() > kMaxLineBytes + 1 - pending_.size()) sink_.too_long(number_);
                pending_.append(line);
                // line now views pending_, which is why pending_ is cleared only after deliver.
                line = pending_;
            }
            // Only one '\r' directly before the '\n' is removed.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            deliver(line);
            pending_.clear();
            bytes.remove_prefix(nl + 1);
        }
    }

    // A last line without '\n' is delivered with any trailing '\r' kept. Empty input delivers no
    // line, and text ending in '\n' delivers no empty final line.
    void finish() {
        if (!pending_.empty()) deliver(pending_);
        pending_.clear();
    }

private:
    void deliver(std::string_view line) {
        // This check also covers lines found whole inside one chunk, which never pass the pending_
        // checks, and a kMaxLineBytes + 1 line whose last byte was not a '\r'.
        if (line.size() > kMaxLineBytes) sink_.too_long(number_);
        sink_.line(line, number_++);
    }

    LineSink& sink_;
    std::string pending_;
    std::uint64_t number_ = 1;
};

// Value of a decimal literal that overflowed or underflowed the double range.
double out_of_range_value(std::string_view digits_and_exponent, bool negative) {
    // Decimal position of the first non-zero digit decides between 0 and infinity.
    std::string_view s = digits_and_exponent;
    // The result depends only on where the first non-zero digit sits relative to the decimal
    // point. For "1e400", int_digits 1 and exponent 400 give magnitude 401, so infinity. For
    // "0.0001e-400", int_digits 1, leading_zeros 4 and exponent −400 give −403, so 0.
    std::int64_t int_digits = 0;
    std::int64_t leading_zeros = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    std::size_t i = 0;
    for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) ++int_digits;
        if (!seen_nonzero) {
            if (s[i] == '0') {
                ++leading_zeros;
                continue;
            }
            seen_nonzero = true;
        }
    }
    std::int64_t exponent = 0;
    // The grammar was already checked by parse_poni_float, so any byte after the mantissa is the
    // exponent marker.
    if (i < s.size()) {  // 'e' or 'E'
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        for (; i < s.size(); ++i) {
            // Accumulation stops once exponent reaches a twentieth of the maximum, which avoids
            // overflow and still leaves the sign of magnitude right for literals of any length.
            if (exponent < std::numeric_limits<std::int64_t>::max() / 20) exponent = exponent * 10 + (s[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    const std::int64_t magnitude = int_digits - leading_zeros + exponent;
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

}  // namespace

double parse_poni_float(std::string_view text) {
    if (text.empty()) throw ValueError("cannot parse float from empty string");
    std::string_view body = text;
    bool negative = false;
    // Only one sign is taken, so "+-1" fails the grammar below.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const auto invalid = [] { return ValueError("invalid float literal"); };

    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // "-nan" gives a NaN with its sign bit set.
    if (ascii_iequal(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                   : std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) throw invalid();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
        // "1e" and "1e+" are refused.
        if (exponent_digits == 0) throw invalid();
    }
    // Any byte left over, including a space, makes the literal invalid; the reader trims values
    // before they get here.
    if (i != body.size()) throw invalid();

    // from_chars rounds correctly but takes no leading '+': the sign is applied here.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // On this error the value from from_chars is not used; out_of_range_value chooses between 0
    // and infinity and applies the sign.
    if (ec == std::errc::result_out_of_range) return out_of_range_value(body, negative);
    if (ec != std::errc() || end != body.data() + body.size()) throw invalid();
    return negative ? -value : value;
}

std::string_view trim_white_space(std::string_view text) { return trim(text); }

// An empty input counts as valid UTF-8.
bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Decoded d = decode_first(bytes);
        if (d.length == 0) return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

void split_lines(std::string_view text, LineSink& sink) {
    LineSplitter lines(sink);
    lines.feed(text);
    lines.finish();
}

// Open and read failures are returned as text rather than thrown. Lines delivered before a read
// error stay delivered to the sink.
std::optional<std::string> read_file_lines(const std::string& path, LineSink& sink) {
    RegularFile file;
    if (auto error = open_regular_file(path, file)) return error;
    LineSplitter lines(sink);
    char buffer[8192];
    while (true) {
        const ssize_t n = read_retrying(file.fd.get(), buffer, sizeof buffer);
        // errno still holds the failed read's code here.
        if (n < 0) return os_error_text(errno);
        if (n == 0) break;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    lines.finish();
    return std::nullopt;
}

// Keys absent from the text keep the PoniGeometry defaults.
PoniGeometry parse_poni_text(std::string_view text) {
    PoniReader reader;
    split_lines(text, reader);
    return reader.take();
}

PoniGeometry load_poni_file(const std::string& path) {
    PoniReader reader;
    // The file error text is thrown with the same prefix as parse errors.
    if (const auto error = read_file_lines(path, reader)) fail(*error);
    return reader.take();
}

}  // namespace kestoral
