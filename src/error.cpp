#include "error.h"

#include <cxxabi.h>

#include <cstdio>
#include <string>

namespace kestoral {

// The catch parameter binds to no object for a foreign exception, which the null check
// would take for an error.
__attribute__((no_sanitize("null"))) void rethrow_if_forced_unwind() {
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

std::string_view message_of(const std::exception& error) noexcept {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->text();
    return error.what();
}

void report_internal_fault(std::string_view message) {
    // One write, so that reports of threads failing at once do not interleave.
    std::string line = "kestoral: internal fault: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kestoral
