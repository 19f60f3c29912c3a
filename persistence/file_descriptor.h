#pragma once

#include <unistd.h>

namespace proxim {

/// Owns one open file descriptor and closes it when it goes, so that no path out of a save
/// or a load (an exception included) leaks a descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    /// Takes over fd; -1 (what a failed open returns) holds nothing.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// Closes what it holds and takes over fd.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }

    /// Closes the descriptor now. False when close reports an error: on some file systems
    /// (NFS) that is where a failed write first shows.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace proxim
