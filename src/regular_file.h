#pragma once
// Opening the files the readers take by name (PONI files, TIFF images and masks).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestoral {

// An open descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

struct RegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;  // bytes when opened
};

// The OS text of an error code, with the code: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Opens `path` for reading when it names a regular file. A FIFO or a device could
// block or never end, so the open does not block and anything else is refused:
// a directory with the OS text of EISDIR, the rest with "Not a regular file".
// A name with an embedded NUL, which the OS would read cut short, is refused too.
// Returns the error text without any prefix on failure.
[[nodiscard]] std::optional<std::string> open_regular_file(const std::string& path, RegularFile& file);

// read(2), retried when a signal interrupts it: bytes read, 0 at the end, -1 with errno.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);
// pread(2), retried the same way.
ssize_t pread_retrying(int fd, void* buffer, std::size_t size, off_t offset);

}  // namespace kestoral
