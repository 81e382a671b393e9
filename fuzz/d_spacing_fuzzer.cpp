// The `.D` calibrant reader: any bytes give positive spacings in descending order or
// one of the three load errors, and reading them from a file gives the same outcome.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calibration/calibrant.h"
#include "fuzz_support.h"

namespace {

using kestoral::calibration::CalibrantLoadError;
using kestoral::fuzz::check;
using kestoral::fuzz::same_double;

// Keeps the kind as well as the text, because both readers' failures are later compared by
// message.
struct Failure {
    CalibrantLoadError::Kind kind;
    std::string message;
};
using Outcome = std::variant<std::vector<double>, Failure>;

// Only CalibrantLoadError becomes a Failure; any other exception leaves the harness and is
// reported as a crash.
template <class Read>
Outcome outcome(Read read) {
    try {
        return read();
    } catch (const CalibrantLoadError& e) {
        return Failure{e.kind, e.text()};
    }
}

// Each kind has its own allowed message; a parse failure may name either an unreadable value or an
// overlong line.
void check_failure(const Failure& failure) {
    using Kind = CalibrantLoadError::Kind;
    switch (failure.kind) {
        case Kind::Io: check(failure.message == "I/O error: stream did not contain valid UTF-8", "unexpected I/O error"); break;
        case Kind::Parse:
            check(failure.message.starts_with("could not parse d-spacing on line ") ||
                      (failure.message.starts_with("line ") && failure.message.ends_with(" is too long")),
                  "parse message");
            break;
        case Kind::NoEntries: check(failure.message == "no d-spacing entries found in file", "no-entries message"); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so one in-memory file is reused across inputs; each write truncates it first.
    static kestoral::fuzz::InputFile file;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const Outcome parsed = outcome([&] { return kestoral::calibration::parse_d_spacings(text); });
    if (const auto* failure = std::get_if<Failure>(&parsed)) {
        check_failure(*failure);
    } else {
        const auto& values = std::get<std::vector<double>>(parsed);
        // A success with no values would contradict the NoEntries error, so an empty list is
        // rejected.
        check(!values.empty(), "no values without an error");
        for (std::size_t i = 0; i < values.size(); ++i) {
            check(values[i] > 0.0, "a spacing that is not positive");
            // The check is non-strict: equal neighbouring spacings pass.
            check(i == 0 || values[i - 1] >= values[i], "spacings not descending");
        }
    }

    const std::string& path = file.write(data, size);
    const Outcome loaded = outcome([&] { return kestoral::calibration::load_calibrant_file(path).d_spacings; });
    // Index 0 is a value list and index 1 a Failure, so matching indexes mean both readers
    // succeeded or both failed.
    check(parsed.index() == loaded.index(), "file and text readers disagree on failure");
    if (const auto* failure = std::get_if<Failure>(&parsed)) {
        // std::get on loaded cannot throw here because the indexes already match; only the
        // messages are compared, not the kinds.
        check(failure->message == std::get<Failure>(loaded).message, "file and text readers give different messages");
    } else {
        const auto& a = std::get<std::vector<double>>(parsed);
        const auto& b = std::get<std::vector<double>>(loaded);
        check(a.size() == b.size(), "file and text readers give different counts");
        for (std::size_t i = 0; i < a.size(); ++i) check(same_double(a[i], b[i]), "file and text readers give different values");
    }
    return 0;
}
