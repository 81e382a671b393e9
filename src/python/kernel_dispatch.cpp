#include "python/kernel_dispatch.h"

#include "error.h"

namespace kestoral::python {

IntegrationResult integrate1d_result(const IntegratorState&, ImageView, std::uint64_t, bool, bool) {
    throw InternalFault("integrate1d is not built yet");
}

IntegrationResult integrate2d_result(const IntegratorState&, ImageView, std::uint64_t, std::uint64_t, bool,
                                     std::optional<std::pair<double, double>>) {
    throw InternalFault("integrate2d is not built yet");
}

}  // namespace kestoral::python
