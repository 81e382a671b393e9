#include "calibration/calibrant.h"

#include <cerrno>

#include "calibration/stable_sort.h"
#include "error.h"
#include "poni.h"
#include "regular_file.h"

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

}  // namespace

Calibrant calibrant_from_d_spacings(std::string name, std::vector<double> d_spacings) {
    sort_descending(d_spacings);
    return Calibrant{std::move(name), std::move(d_spacings)};
}

std::vector<double> parse_d_spacings(std::string_view bytes) {
    using Kind = CalibrantLoadError::Kind;
    if (!is_utf8(bytes)) throw CalibrantLoadError(Kind::Io, "I/O error: stream did not contain valid UTF-8");
    std::vector<double> values;
    std::uint64_t line_number = 0;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++line_number;

        const std::string_view content = trim_white_space(line.substr(0, line.find('#')));
        if (content.empty()) continue;
        double value = 0.0;
        try {
            value = parse_poni_float(first_token(content));
        } catch (const ValueError&) {
            throw CalibrantLoadError(Kind::Parse, "could not parse d-spacing on line " + std::to_string(line_number) +
                                                      ": " + std::string(line));
        }
        if (value > 0.0) values.push_back(value);
    }
    if (values.empty()) throw CalibrantLoadError(Kind::NoEntries, "no d-spacing entries found in file");
    sort_descending(values);
    return values;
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
    const auto io_error = [](const std::string& text) {
        return CalibrantLoadError(CalibrantLoadError::Kind::Io, "I/O error: " + text);
    };
    RegularFile file;
    if (const auto refused = open_regular_file(path, file)) throw io_error(*refused);
    std::string bytes;
    char buffer[8192];
    while (true) {
        const ssize_t n = read_retrying(file.fd.get(), buffer, sizeof buffer);
        if (n < 0) throw io_error(os_error_text(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<double> values = parse_d_spacings(bytes);
    return Calibrant{calibrant_name_from_path(path), std::move(values)};
}

}  // namespace kestoral::calibration
