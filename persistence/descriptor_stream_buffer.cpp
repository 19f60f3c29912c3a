/*
 * Moves stream data through 64 KiB buffers to and from a POSIX descriptor. Output collects until
 * the buffer fills or the stream is flushed, and both paths drain it through writeBuffered.
 * Destruction flushes nothing, so flush the stream before closing its descriptor.
 */
#include "persistence/descriptor_stream_buffer.h"

#include <cerrno>
#include <stdexcept>

#include <unistd.h>

namespace proxim {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

}  // namespace

DescriptorOutputBuffer::DescriptorOutputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool DescriptorOutputBuffer::writeBuffered() {
    const char* next = pbase();
    const char* const end = pptr();
    // A short write only advances next: if 65536 bytes are pending and 4096 go out, the next pass
    // offers 61440.
    while (!failed_ && next < end) {
        const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
        if (written < 0 && errno == EINTR) continue;
        // write returning 0 for a non-empty buffer makes no progress: treat it as a failure
        // rather than loop for ever.
        if (written <= 0) failed_ = true;
        else next += written;
    }
    // Resets the buffer even after a failure: the unwritten bytes are dropped, and failed_ makes
    // each later call return false.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return !failed_;
}

DescriptorOutputBuffer::int_type DescriptorOutputBuffer::overflow(int_type c) {
    if (!writeBuffered()) return traits_type::eof();
    // The drained buffer has room for c; an eof argument only asks for the flush.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int DescriptorOutputBuffer::sync() { return writeBuffered() ? 0 : -1; }

DescriptorInputBuffer::DescriptorInputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {
    // An empty get area makes the first read call underflow.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

DescriptorInputBuffer::int_type DescriptorInputBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("Could not read file.");
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }
}

}  // namespace proxim
