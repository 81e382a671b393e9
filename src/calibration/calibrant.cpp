#include "calibration/calibrant.h"

#include <optional>

#include "calibration/stable_sort.h"
#include "error.h"
#include "poni.h"

namespace kestoral::calibration {

namespace {

void sort_descending(std::vector<double>& values) {
    values = permuted<double>(values, stable_order_descending(values));
}

// The first token of a trimmed, non-empty line: up to the first whitespace character.
std::string_view first_token(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character is whitespace when trimming it away from the rest shortens the rest.
        const std::string_view rest = text.substr(i);
        if (trim_white_space(rest).size() != rest.size()) return text.substr(0, i);
    }
    return text;
}

CalibrantLoadError io_error(const std::string& text) {
    return CalibrantLoadError(CalibrantLoadError::Kind::Io, "I/O error: " + text);
}

// Reads `.D` lines as they come. The text as a whole must be UTF-8, so a parse
// failure is kept, not thrown, until the rest has been checked.
class DSpacingReader final : public LineSink {
public:
    void line(std::string_view line, std::uint64_t number) override {
        if (!is_utf8(line)) utf8_error_ = true;
        if (utf8_error_ || parse_error_) return;
        const std::string_view content = trim_white_space(line.substr(0, line.find('#')));
        if (content.empty()) return;
        double value = 0.0;
        try {
            value = parse_poni_float(first_token(content));
        } catch (const ValueError&) {
            parse_error_.emplace(CalibrantLoadError::Kind::Parse, "could not parse d-spacing on line " +
                                                                      std::to_string(number) + ": " + std::string(line));
            return;
        }
        if (value > 0.0) values_.push_back(value);
    }

    [[noreturn]] void too_long(std::uint64_t number) override {
        throw_found();
        throw CalibrantLoadError(CalibrantLoadError::Kind::Parse, "line " + std::to_string(number) + " is too long");
    }

    std::vector<double> take() {
        throw_found();
        if (values_.empty()) throw CalibrantLoadError(CalibrantLoadError::Kind::NoEntries, "no d-spacing entries found in file");
        sort_descending(values_);
        return std::move(values_);
    }

private:
    void throw_found() {
        if (utf8_error_) throw io_error("stream did not contain valid UTF-8");
        if (parse_error_) throw *parse_error_;
    }

    std::vector<double> values_;
    std::optional<CalibrantLoadError> parse_error_;
    bool utf8_error_ = false;
};

}  // namespace

Calibrant calibrant_from_d_spacings(std::string name, std::vector<double> d_spacings) {
    sort_descending(d_spacings);
    return Calibrant{std::move(name), std::move(d_spacings)};
}

std::vector<double> parse_d_spacings(std::string_view bytes) {
    DSpacingReader reader;
    split_lines(bytes, reader);
    return reader.take();
}

std::string calibrant_name_from_path(std::string_view path) {
    // The last normal component: empty and "." components do not count.
    std::string_view last;
    bool found = false;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
        found = true;
    }
    if (!found || last == "..") return "calibrant";
    const std::size_t dot = last.rfind('.');
    // A leading dot does not start an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

Calibrant load_calibrant_file(const std::string& path) {
    DSpacingReader reader;
    if (const auto error = read_file_lines(path, reader)) throw io_error(*error);
    std::vector<double> values = reader.take();
    return Calibrant{calibrant_name_from_path(path), std::move(values)};
}

}  // namespace kestoral::calibration
