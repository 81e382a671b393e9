#pragma once
// Error kinds of the core. They become Python exceptions only at the call frame:
// ValueError -> ValueError, InternalFault -> PanicException,
// std::bad_alloc -> MemoryError, anything else -> PanicException.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace kestoral {

// Base of the core's error kinds. The message keeps its length: user text quoted in
// it may hold NUL, which what() would cut short. Copies share the text, so copying
// never throws.
class Error : public std::exception {
public:
    explicit Error(std::string message) : text_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return text_->c_str(); }
    const std::string& text() const noexcept { return *text_; }

private:
    std::shared_ptr<const std::string> text_;
};

struct ValueError : Error {
    using Error::Error;
};

// A broken invariant, or a condition no argument can cause (a poisoned lock...).
struct InternalFault : Error {
    using Error::Error;
};

// The whole message of any exception: text() for the core's errors, what() otherwise.
std::string_view message_of(const std::exception& error) noexcept;

// Call first in every catch (...) on a thread that the interpreter may end: it
// rethrows the forced unwind of pthread_exit, which must never be swallowed.
void rethrow_if_forced_unwind();

// Writes the standard-error report of an internal fault: the call frame does it for
// a call from Python, a thread without a call frame calls it itself.
void report_internal_fault(std::string_view message);

// The three-line form of a failed equality check.
inline std::string equality_text(const std::string& message, std::uint64_t left, std::uint64_t right) {
    return "assertion `left == right` failed: " + message + "\n  left: " + std::to_string(left) +
           "\n right: " + std::to_string(right);
}

[[noreturn]] inline void equality_fault(const std::string& message, std::uint64_t left, std::uint64_t right) {
    throw InternalFault(equality_text(message, left, right));
}

}  // namespace kestoral
