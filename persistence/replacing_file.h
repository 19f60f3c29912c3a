#pragma once

#include <ostream>
#include <string>

#include "persistence/descriptor_stream_buffer.h"
#include "persistence/file_descriptor.h"

namespace proxim {

/// The file a save writes. The content goes to a new file in the target's folder (unnamed
/// where the system allows it, so a killed process leaves nothing behind), which replaces
/// the target only once it is complete and on disk: a save that fails or is killed at any
/// moment leaves the old file or the new one, never a part of either.
///
/// A target that is a symbolic link is followed: the file it points to is replaced and the
/// link stays. A target that exists and is not a regular file (a device, a FIFO) cannot be
/// replaced and is written in place.
class ReplacingFile {
public:
    /// Throws std::runtime_error("Could not open file for writing.") when the file cannot be
    /// created (a missing or read-only folder, a directory as target).
    explicit ReplacingFile(const std::string& target);
    /// Without commit(), removes the new file and leaves the target as it was.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    std::ostream& stream() { return stream_; }

    /// Writes out, syncs and puts the new file in place of the target. Throws
    /// std::runtime_error("Could not write file.") when any step fails; the target is then
    /// untouched (unless it is written in place).
    void commit();

private:
    void openTemporary();
    bool linkUnnamed();

    std::string target_;
    std::string folder_;
    std::string baseName_;
    /// The name of the new file while it has one in the folder; removed unless committed.
    std::string temporaryName_;
    bool inPlace_ = false;
    bool unnamed_ = false;
    FileDescriptor file_;
    DescriptorOutputBuffer buffer_;
    std::ostream stream_;
};

}  // namespace proxim
