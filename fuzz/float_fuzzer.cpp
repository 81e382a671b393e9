// The PONI float grammar: every accepted literal must mean what the C library
// reads from it, and every double must survive a shortest round trip.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "error.h"
#include "fuzz_support.h"
#include "poni.h"

using kestoral::fuzz::check;
using kestoral::fuzz::same_double;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const double value = kestoral::parse_poni_float(text);
        // The grammar is a subset of strtod's (no hex, no spaces, no NUL), and
        // out-of-range literals go to 0 or infinity as strtod sends them.
        check(text.find('\0') == std::string::npos, "accepted a NUL byte");
        char* end = nullptr;
        const double expected = std::strtod(text.c_str(), &end);
        check(end == text.c_str() + text.size(), "accepted text that strtod does not read to the end");
        check(same_double(value, expected), "value differs from strtod");
    } catch (const kestoral::ValueError& e) {
        const std::string_view message = e.what();
        if (size == 0)
            check(message == "cannot parse float from empty string", "wrong message for empty text");
        else
            check(message == "invalid float literal", "wrong message for invalid text");
    }

    if (size >= sizeof(double)) {
        double original;
        std::memcpy(&original, data, sizeof original);
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, original);
        check(ec == std::errc(), "to_chars");
        const double back = kestoral::parse_poni_float(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
        check(same_double(back, original), "shortest form does not round-trip");
    }
    return 0;
}
