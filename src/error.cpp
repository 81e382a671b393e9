#include "error.h"

#include <cstdio>
#include <string>

namespace kestoral {

void report_internal_fault(std::string_view message) {
    // One write, so that reports of threads failing at once do not interleave.
    std::string line = "kestoral: internal fault: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kestoral
