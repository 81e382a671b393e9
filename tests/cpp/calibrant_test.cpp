/*
 * Tests for calibrant loading: parsing d-spacing text, naming a calibrant from its file path,
 * reading the file, and computing ring angles. parse_error turns a CalibrantLoadError into its
 * message, so the error tables compare plain strings. The content tables fix how lines are split,
 * which tokens count, and that the output is sorted in descending order. The file test writes a
 * real file under a per-process directory to check OS error messages.
 */
#include "calibration/calibrant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace kestoral::calibration {
namespace {

namespace fs = std::filesystem;
using Kind = CalibrantLoadError::Kind;

// Returns "no error" when parsing succeeds, so a case that should fail shows up clearly in the
// comparison.
std::string parse_error(std::string_view text) {
    try {
        parse_d_spacings(text);
    } catch (const CalibrantLoadError& e) {
        return e.what();
    }
    return "no error";
}

// Only the first token of a line is read, and text after '#' is ignored. The values are sorted in
// descending order with duplicates kept. NaN, zero and negative values are dropped, while inf, a
// leading '+', exponents and a bare ".5" are accepted.
TEST(DFile, ContentTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"  4.16   # (100) reflection\n", {4.16}},
        {"4.16 100 1 0 0\n# 3.0\n2.0", {4.16, 2.0}},
        {"1.0\r\n3.0\r\n", {3.0, 1.0}},
        {"1.0\r2.0\n", {1.0}},  // a lone CR is whitespace inside the line
        {"\u00a0\u30002.5\u2029\n", {2.5}},   // Unicode spaces trim
        {"2.5\u00a0junk\n", {2.5}},           // and end the token
        {"nan\n-1.5\n0\n+2\ninf\n1E1\n.5\n", {inf, 10.0, 2.0, 0.5}},
        {"1.0\n2.0\n1.0", {2.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_d_spacings(c.text), c.expected) << c.text;
}

TEST(DFile, ParseErrorsQuoteTheRawLineAndCountEveryLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"# comment\n\n4,1569\n", "could not parse d-spacing on line 3: 4,1569"},
        {"abc # note\n", "could not parse d-spacing on line 1: abc # note"},
        {"\xEF\xBB\xBF# BOM\n1.0\n", "could not parse d-spacing on line 1: \xEF\xBB\xBF# BOM"},
        {"abc\r2.0\n", "could not parse d-spacing on line 1: abc\r2.0"},  // a lone CR stays in the line
        {"0x10\n", "could not parse d-spacing on line 1: 0x10"},
        {"1_000\n", "could not parse d-spacing on line 1: 1_000"},
        {"  1e\t# x\r\n", "could not parse d-spacing on line 1:   1e\t# x"},
        {"", "no d-spacing entries found in file"},
        {"# only\n\n0\n-3\nnan\n", "no d-spacing entries found in file"},
        {"1.0\n\xFF\n", "I/O error: stream did not contain valid UTF-8"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(DFile, NameIsTheFileStem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/data/cal/CeO2.D", "CeO2"}, {"/data/cal/.D", ".D"},   {"a.b.D", "a.b"},   {"dir/a.", "a"},
        {"LaB6.D", "LaB6"},           {"x/..", "calibrant"},    {"/", "calibrant"}, {"dir/LaB6.D/", "LaB6"},
        {"dir/LaB6/.", "LaB6"},       {"..D", "."},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(calibrant_name_from_path(path), name) << path;
}

TEST(DFile, FileReadingAndOsErrors) {
    const char* env = std::getenv("KESTORAL_TEST_TMP");
    // The process id in the directory name keeps parallel test runs apart, and KESTORAL_TEST_TMP
    // can move the directory elsewhere.
    fs::path dir = (env != nullptr ? fs::path(env) : fs::temp_directory_path()) / ("calibrant_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Si.D") << "3.1\n1.9\n";
    const Calibrant si = load_calibrant_file((dir / "Si.D").string());
    EXPECT_EQ(si.name, "Si");
    EXPECT_EQ(si.d_spacings, (std::vector<double>{3.1, 1.9}));

    const auto io_message = [](const std::string& path) -> std::string {
        try {
            load_calibrant_file(path);
        } catch (const CalibrantLoadError& e) {
            EXPECT_EQ(e.kind, Kind::Io);
            return e.what();
        }
        return "no error";
    };
    // OS failures are reported as Kind::Io, with the system text and the errno number in the
    // message.
    EXPECT_EQ(io_message((dir / "missing.D").string()), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(io_message(dir.string()), "I/O error: Is a directory (os error 21)");
    fs::remove_all(dir);
}

TEST(Calibrant, FromDSpacingsKeepsEverythingSortedDescending) {
    // Unlike text parsing, this keeps zero and negative values and only sorts them.
    const Calibrant c = calibrant_from_d_spacings("x", {0.0, -2.0, 3.0, 1.0});
    EXPECT_EQ(c.d_spacings, (std::vector<double>{3.0, 1.0, 0.0, -2.0}));
    EXPECT_TRUE(calibrant_from_d_spacings("e", {}).d_spacings.empty());
}

TEST(RingTwoTheta, BraggAngleOrNone) {
    // The angle is 2·asin(λ·1e10 / 2d), with λ in metres and d in ångström; λ = 1e-10 and d = 0.5
    // give asin(1) = π/2, so 2θ = π.
    EXPECT_EQ(ring_two_theta(1.0e-10, 0.5), M_PI);  // x is exactly 1
    EXPECT_EQ(ring_two_theta(0.0, 3.0), 0.0);
    EXPECT_EQ(ring_two_theta(1.0e-10, std::numeric_limits<double>::infinity()), 0.0);
    // Cases with no angle: x above 1 (1 / 0.98), d = 0, or a NaN wavelength.
    EXPECT_FALSE(ring_two_theta(1.0e-10, 0.49));
    EXPECT_FALSE(ring_two_theta(1.0e-10, 0.0));
    EXPECT_FALSE(ring_two_theta(std::nan(""), 1.0));
    EXPECT_LT(*ring_two_theta(-1.0e-10, 2.0), 0.0);
    // Here x = 1.54 / 6.271 ≈ 0.2456, so 2θ ≈ 0.496 rad.
    EXPECT_EQ(*ring_two_theta(1.54e-10, 3.1355), 2.0 * std::asin((1.54e-10 * 1e10) / (3.1355 + 3.1355)));
}

}  // namespace
}  // namespace kestoral::calibration
