// The PONI text reader: any bytes give a geometry or a prefixed ValueError, and
// reading the same bytes from a file (in 8 KiB reads) gives the same outcome.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "fuzz_support.h"
#include "poni.h"

namespace {

using kestoral::PoniGeometry;
using kestoral::fuzz::check;
using kestoral::fuzz::same_double;

using Outcome = std::variant<PoniGeometry, std::string>;

// Only ValueError is turned into its text; any other exception escapes and counts as a crash.
template <class Read>
Outcome outcome(Read read) {
    try {
        return read();
    } catch (const kestoral::ValueError& e) {
        return e.text();
    }
}

// Field by field with same_double, so two NaNs of the same sign count as equal and 0.0 differs
// from -0.0.
bool same(const PoniGeometry& a, const PoniGeometry& b) {
    return a.spline_file == b.spline_file && same_double(a.pixel1, b.pixel1) && same_double(a.pixel2, b.pixel2) &&
           same_double(a.distance, b.distance) && same_double(a.poni1, b.poni1) && same_double(a.poni2, b.poni2) &&
           same_double(a.rot1, b.rot1) && same_double(a.rot2, b.rot2) && same_double(a.rot3, b.rot3) &&
           same_double(a.wavelength, b.wavelength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestoral::fuzz::InputFile file;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const Outcome parsed = outcome([&] { return kestoral::parse_poni_text(text); });
    if (const auto* message = std::get_if<std::string>(&parsed)) {
        // Every failure text must carry this prefix, whatever the input.
        check(message->starts_with("Failed to load PONI: "), "message without its prefix");
    } else {
        const auto& g = std::get<PoniGeometry>(parsed);
        // The spline name is checked against the input length, so one longer than the bytes given
        // cannot have come from them.
        check(g.spline_file.size() <= size, "spline file longer than the input");
    }

    const std::string& path = file.write(data, size);
    const Outcome loaded = outcome([&] { return kestoral::load_poni_file(path); });
    // Index 0 is a geometry and index 1 an error text; the texts must match exactly and the
    // geometries bit for bit.
    check(parsed.index() == loaded.index(), "file and text readers disagree on failure");
    if (const auto* message = std::get_if<std::string>(&parsed))
        check(*message == std::get<std::string>(loaded), "file and text readers give different messages");
    else
        check(same(std::get<PoniGeometry>(parsed), std::get<PoniGeometry>(loaded)),
              "file and text readers give different geometries");
    return 0;
}
