/*
 * Implements the descriptor owner and the open and read helpers declared in regular_file.h.
 * open_regular_file opens without blocking, wraps the descriptor at once, checks its type with
 * fstat, and only then moves it with its size into the caller's RegularFile, which is left
 * untouched on every failure. The open loop and both read helpers retry while a signal interrupts
 * the call.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestoral {

namespace {

// strerror_r comes in a GNU and an XSI flavour; accept either.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

// Closes the descriptor it holds before taking the other's; the self-check keeps a self-move from
// closing the descriptor it would then keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int code) {
    char buffer[256] = {};
    // Overload resolution picks the strerror_result that matches the return type of this
    // platform's strerror_r.
    return std::string(strerror_result(strerror_r(code, buffer, sizeof buffer), buffer)) + " (os error " +
           std::to_string(code) + ")";
}

std::optional<std::string> open_regular_file(const std::string& path, RegularFile& file) {
    if (path.find('\0') != std::string::npos) return std::string("file name contained an unexpected NUL byte");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error_text(errno);
    // Wrapped at once, so every early return below closes the descriptor.
    FileDescriptor opened(fd);
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return os_error_text(errno);
    if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("Not a regular file");
    file.fd = std::move(opened);
    file.size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t pread_retrying(int fd, void* buffer, std::size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace kestoral
