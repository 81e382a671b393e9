/*
 * Tests the PONI reader. load_poni_file reads a file from disk and parse_poni_text parses text
 * already in memory; both give a PoniGeometry. parse_poni_float is the number grammar, and its
 * messages reappear, prefixed with "Failed to load PONI: ", in the parsing errors. Helpers write
 * fixtures into a scratch directory for each process and turn a thrown ValueError into its
 * message, so each error case compares one string. The tables cover line handling, exact error
 * texts, lines split across read buffers, the longest allowed line, operating-system failures and
 * the float grammar.
 */
#include "poni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "error.h"

namespace kestoral {
namespace {

namespace fs = std::filesystem;

// Scratch directory for this process: KESTORAL_TEST_TMP when set, else the system temporary
// directory, plus a subdirectory named after the process id so concurrent test runs do not share
// fixture files. create_directories leaves an existing directory alone, so every call returns the
// same path.
fs::path temp_dir() {
    const char* env = std::getenv("KESTORAL_TEST_TMP");
    fs::path dir = env != nullptr ? fs::path(env) : fs::temp_directory_path();
    dir /= "poni_test_" + std::to_string(::getpid());
    fs::create_directories(dir);
    return dir;
}

// Binary mode keeps CR LF pairs and non-UTF-8 bytes exactly as given. The temporary ofstream is
// destroyed, and so flushed and closed, at the end of its statement, before the path is handed to
// the loader.
fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path path = temp_dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Yields the ValueError message, or the marker "<no error>" when loading succeeds, so an
// unexpected success shows up as text in EXPECT_EQ; any other exception type passes through and
// fails the test.
std::string load_error(const std::string& path) {
    try {
        load_poni_file(path);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// Same as load_error, but for text parsed in memory.
std::string text_error(const std::string& text) {
    try {
        parse_poni_text(text);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// Every numeric key plus SplineFile. The pixel sizes come from the quoted sub-keys inside
// Detector_config. EXPECT_EQ on doubles needs the parser to round each decimal literal exactly as
// the compiler rounds the same text.
TEST(PoniFile, ReadsEveryKeyFromAFile) {
    const auto path = write_file("full.poni",
                                 "# Nota: C-Order, 1 refers to the Y axis, 2 to the X axis \n"
                                 "# Calibration done at Mon Jan  1 00:00:00 2024\n"
                                 "poni_version: 2\n"
                                 "Detector: Detector\n"
                                 "Detector_config: {\"pixel1\": 7.5e-05, \"pixel2\": 8.5e-05, \"max_shape\": [1024, 512]}\n"
                                 "Distance: 0.1234\n"
                                 "Poni1: 0.05\n"
                                 "Poni2: -0.06\n"
                                 "Rot1: 0.01\n"
                                 "Rot2: -0.02\n"
                                 "Rot3: 3e-3\n"
                                 "Wavelength: 1.0332e-10\n"
                                 "SplineFile: C:\\data\\det.spline");
    const PoniGeometry g = load_poni_file(path.string());
    EXPECT_EQ(g.pixel1, 7.5e-05);
    EXPECT_EQ(g.pixel2, 8.5e-05);
    EXPECT_EQ(g.distance, 0.1234);
    EXPECT_EQ(g.poni1, 0.05);
    EXPECT_EQ(g.poni2, -0.06);
    EXPECT_EQ(g.rot1, 0.01);
    EXPECT_EQ(g.rot2, -0.02);
    EXPECT_EQ(g.rot3, 3e-3);
    EXPECT_EQ(g.wavelength, 1.0332e-10);
    EXPECT_EQ(g.spline_file, "C:\\data\\det.spline");  // the colon survives the rejoining
}

// Each case compares the whole geometry, so a field set by mistake fails as well; an expected
// value of {} is the default geometry, meaning nothing was taken from the text.
TEST(PoniFile, LineRules) {
    struct Case {
        const char* name;
        std::string text;
        PoniGeometry expected;
    };
    // Starts from a default geometry and applies the case's setter, so each case names only the
    // fields it expects to change.
    const auto with = [](auto set) {
        PoniGeometry g;
        set(g);
        return g;
    };
    // Notable cases: key names are case-sensitive and only a leading '#' makes a comment. A byte
    // order mark stays attached to the first key, so that key is unknown. Detector_config clears
    // both pixel sizes before reading its own quoted sub-keys, so PixelSize values before it are
    // lost and later ones win. Even a Detector_config too short to hold its braces still clears
    // the earlier PixelSize1. Bytes that are not UTF-8 only matter where a number is parsed.
    const Case cases[] = {
        {"empty file", "", {}},
        {"only comments", "# Distance: 1\n#Poni1: 2\n", {}},
        {"key case matters", "distance: 0.1\nDISTANCE: 0.2\n", {}},
        {"indented hash is no comment, key unknown", "  # Distance: 0.1\n", {}},
        {"unknown keys and lines without colon", "Foo: bar\njust words\n\n", {}},
        {"CRLF", "Distance: 0.5\r\nPoni1: 0.25\r\n", with([](PoniGeometry& g) { g.distance = 0.5, g.poni1 = 0.25; })},
        {"last line without newline, lone CR trimmed", "Distance: 0.5\r",
         with([](PoniGeometry& g) { g.distance = 0.5; })},
        {"BOM hides the first key", "\xEF\xBB\xBF" "Distance: 0.5\nPoni1: 0.25\n",
         with([](PoniGeometry& g) { g.poni1 = 0.25; })},
        {"repeated key keeps the last", "Distance: 0.5\nDistance: 0.7\n",
         with([](PoniGeometry& g) { g.distance = 0.7; })},
        {"spaces and unicode white space trimmed", "  Distance \t:\xC2\xA0 0.5\xE3\x80\x80\n",
         with([](PoniGeometry& g) { g.distance = 0.5; })},
        {"empty braces reset pixel sizes, later PixelSize1 wins",
         "PixelSize1: 1e-4\nPixelSize2: 2e-4\nDetector_config: {}\nPixelSize1: 3e-4\n",
         with([](PoniGeometry& g) { g.pixel1 = 3e-4; })},
        {"Detector_config resets an earlier PixelSize", "PixelSize2: 2e-4\nDetector_config: {\"pixel1\": 5e-5}\n",
         with([](PoniGeometry& g) { g.pixel1 = 5e-5; })},
        {"sub-keys need their quotes", "Detector_config: {pixel1: 5e-5, \"pixel2\" : 6e-5 }\n",
         with([](PoniGeometry& g) { g.pixel2 = 6e-5; })},
        {"too short Detector_config holds nothing", "PixelSize1: 1e-4\nDetector_config: {\n",
         with([](PoniGeometry&) {})},
        {"non-ASCII ends hold nothing", "Detector_config: \xC2\xAB\"pixel1\": 5e-5\xC2\xBB\n",
         with([](PoniGeometry&) {})},
        {"invalid UTF-8 in a comment does not stop reading", "# caf\xE9\nDistance: 0.5\n",
         with([](PoniGeometry& g) { g.distance = 0.5; })},
        {"invalid UTF-8 in an ignored line", "Detector: Pilatus \xFF\nPoni2: 0.5\n",
         with([](PoniGeometry& g) { g.poni2 = 0.5; })},
        {"spline text may hold any bytes", "SplineFile: \xE9t\xE9 \n",
         with([](PoniGeometry& g) { g.spline_file = "\xE9t\xE9"; })},
    };
    for (const Case& c : cases) {
        // All cases share one EXPECT_EQ, so the trace names the failing case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_poni_text(c.text), c.expected);
    }
}

// A value runs to the end of the line. Trailing text such as a "# metres" note or a second colon
// therefore makes the float invalid. A line with a known key and no colon has an empty value,
// unlike unknown keys without a colon, which are skipped. The length cases build a line of '#'
// plus kMaxLineBytes bytes, one over the limit. The last length case has no final newline. Lines
// are counted from 1.
TEST(PoniFile, ValueErrors) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"Distance: 0.1 # metres\n", "Failed to load PONI: invalid float literal"},
        {"Distance:\n", "Failed to load PONI: cannot parse float from empty string"},
        {"Distance:   \r\n", "Failed to load PONI: cannot parse float from empty string"},
        {"Poni1\n", "Failed to load PONI: cannot parse float from empty string"},  // no colon: empty value
        {"Rot1: 0.1:2\n", "Failed to load PONI: invalid float literal"},
        {"Detector_config: {\"pixel1\": abc}\n", "Failed to load PONI: invalid float literal"},
        {"Detector_config: {\"pixel2\": }\n", "Failed to load PONI: cannot parse float from empty string"},
        {"Wavelength: 1.0e-10\xE9\n", "Failed to load PONI: invalid float literal"},
        {"Distance: 0.1\n#" + std::string(kMaxLineBytes, 'x') + "\n", "Failed to load PONI: line 2 is too long"},
        {"#" + std::string(kMaxLineBytes, 'x'), "Failed to load PONI: line 1 is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error(c.text), c.message);
    }
}

TEST(PoniFile, LinesAcrossReadBuffers) {
    // A long comment puts the Distance line across the 8 KiB read boundary.
    std::string text = "#" + std::string(8187, 'x') + "\nDistance: 0.125\n" + "#" + std::string(20000, 'y') +
                       "\r\nPoni2: 0.5";
    // The first line is 1 + 8187 + 1 = 8189 bytes, so "Distance: 0.125" starts at byte 8189 and
    // runs past byte 8192. The 20000-byte comment then spans several more buffers and ends in CR
    // LF, and the last line has no newline at all.
    const auto path = write_file("long.poni", text);
    const PoniGeometry g = load_poni_file(path.string());
    EXPECT_EQ(g.distance, 0.125);
    EXPECT_EQ(g.poni2, 0.5);

    // A line of the longest length read is taken, its CR LF ending not counted; one
    // byte more is refused, whichever read buffer it ends in.
    const std::string longest = "#" + std::string(kMaxLineBytes - 1, 'x');
    // The first and last lines are exactly kMaxLineBytes bytes ('#' plus kMaxLineBytes − 1): the
    // first is followed by CR LF, the last ends the file without a newline. Both are accepted.
    EXPECT_EQ(load_poni_file(write_file("longest.poni", longest + "\r\nDistance: 0.25\n" + longest).string()).distance,
              0.25);
    EXPECT_EQ(load_error(write_file("too-long.poni", "Rot1: 0\n\n" + longest + "x\r\nDistance: 0.25\n").string()),
              "Failed to load PONI: line 3 is too long");
}

// OS failures surface as the system's error text followed by "(os error N)". The numbers expected
// here are the Linux values for ENOENT (2), EISDIR (21) and EACCES (13).
TEST(PoniFile, OperatingSystemErrors) {
    const fs::path dir = temp_dir();
    EXPECT_EQ(load_error((dir / "missing.poni").string()),
              "Failed to load PONI: No such file or directory (os error 2)");
    // A directory opens but cannot be read: an error, not an all-zero geometry.
    EXPECT_EQ(load_error(dir.string()), "Failed to load PONI: Is a directory (os error 21)");
    // A path holding an embedded NUL cannot be handed to the operating system, so it gets its own
    // message instead of an OS error.
    EXPECT_EQ(load_error(std::string("a\0b", 3)), "Failed to load PONI: file name contained an unexpected NUL byte");

    // chmod 0 removes read permission for the assertion below. The mode is set back to 0600
    // afterwards so the fixture stays readable and removable.
    const auto locked = write_file("locked.poni", "Distance: 1\n");
    ::chmod(locked.c_str(), 0);
    if (::access(locked.c_str(), R_OK) != 0) {  // root reads anything
        EXPECT_EQ(load_error(locked.string()), "Failed to load PONI: Permission denied (os error 13)");
    }
    ::chmod(locked.c_str(), 0600);
}

// Accepted forms: an optional sign; digits with an optional point, with at least one digit on
// either side; an optional exponent with its own optional sign and at least one digit; or inf,
// infinity or nan in any letter case. Exponents out of range give ±infinity or a signed zero
// instead of an error.
TEST(PoniFloat, Grammar) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, double> valid[] = {
        {"1", 1.0},        {"+1.5", 1.5},     {"-2.5e-3", -2.5e-3}, {"1.", 1.0},
        {".5", 0.5},       {"1E5", 1e5},      {"1e+05", 1e5},       {"1.e2", 100.0},
        {"0.1", 0.1},      {"007", 7.0},      {"inf", inf},         {"-Infinity", -inf},
        {"INF", inf},      {"1e400", inf},    {"-1e400", -inf},     {"1e-400", 0.0},
        {"4.9e-324", 4.9e-324}, {"1e99999999999999999999999", inf},
        {"7.5e-05", 7.5e-05}, {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& [text, value] : valid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_poni_float(text), value);
    }
    // These results compare equal to 0.0, so only signbit shows that the negative sign was kept.
    EXPECT_TRUE(std::signbit(parse_poni_float("-0")));
    EXPECT_TRUE(std::signbit(parse_poni_float("-1e-400")));
    // NaN never compares equal, so isnan is the only check possible.
    EXPECT_TRUE(std::isnan(parse_poni_float("NaN")));
    EXPECT_TRUE(std::isnan(parse_poni_float("-nan")));

    // Refused forms: a lone point, mantissa or exponent without digits, digit separators, hex,
    // surrounding spaces (no trimming inside the number parser), doubled or bare signs, partial or
    // over-long words, and NaN payloads.
    const char* invalid[] = {".",   "e5",    "1e",     "1e+",  "1_000", "0x10", "1,5", " 1",      "1 ",
                             "++1", "+",     "-",      "in",   "infin", "nan(1)", "1.2.3", "1e5.0", "infinityy"};
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        try {
            parse_poni_float(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "invalid float literal");
        }
    }
    // The empty string has its own message. The inner catch checks that text and rethrows, so
    // EXPECT_THROW still sees the ValueError type.
    EXPECT_THROW(
        {
            try {
                parse_poni_float("");
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "cannot parse float from empty string");
                throw;
            }
        },
        ValueError);
}

}  // namespace
}  // namespace kestoral
