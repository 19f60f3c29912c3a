#pragma once

#include <streambuf>
#include <vector>

namespace proxim {

/// A buffered output stream buffer over a file descriptor it does not own. A failed write
/// is remembered (and reported by the stream as a failure), never retried.
class DescriptorOutputBuffer : public std::streambuf {
public:
    /// Writes to fd; -1 until attach() gives it one.
    explicit DescriptorOutputBuffer(int fd = -1);
    DescriptorOutputBuffer(const DescriptorOutputBuffer&) = delete;
    DescriptorOutputBuffer& operator=(const DescriptorOutputBuffer&) = delete;

    void attach(int fd) { fd_ = fd; }

    /// True once any write has failed.
    bool failed() const { return failed_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool writeBuffered();

    int fd_;
    std::vector<char> buffer_;
    bool failed_ = false;
};

/// A buffered input stream buffer over a file descriptor it does not own. A read that fails
/// throws std::runtime_error("Could not read file."): an I/O error must not look like the
/// end of the file.
class DescriptorInputBuffer : public std::streambuf {
public:
    explicit DescriptorInputBuffer(int fd);
    DescriptorInputBuffer(const DescriptorInputBuffer&) = delete;
    DescriptorInputBuffer& operator=(const DescriptorInputBuffer&) = delete;

protected:
    int_type underflow() override;

private:
    int fd_;
    std::vector<char> buffer_;
};

}  // namespace proxim
