#include "persistence/replacing_file.h"

#include <cerrno>
#include <cstdio>
#include <locale>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace proxim {

namespace {

[[noreturn]] void cannotOpen() { throw std::runtime_error("Could not open file for writing."); }
[[noreturn]] void cannotWrite() { throw std::runtime_error("Could not write file."); }

/// The path that a chain of symbolic links at path ends in (path itself when it is not a
/// link or does not exist), so that a save replaces the file a link points to, not the link.
std::string followLinks(std::string path) {
    // The system's own limit on links in a path, so that a cycle fails as open would.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<std::size_t>(length) >= link.size()) cannotOpen();
        link.resize(static_cast<std::size_t>(length));
        if (link.empty() || link[0] == '/') {
            path = link;
        } else {
            const std::size_t slash = path.rfind('/');
            path = slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
        }
    }
    cannotOpen();
}

/// A name in the folder that no other save picks: the target's name, hidden, with random
/// letters, so that a leftover (from the named fallback) shows what it belonged to.
std::string temporaryName(const std::string& folder, const std::string& baseName) {
    std::random_device entropy;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", static_cast<unsigned>(entropy()),
                  static_cast<unsigned>(entropy()));
    return folder + "/." + baseName + suffix;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target)
    : target_(followLinks(target)), stream_(nullptr) {
    const std::size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    baseName_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);

    struct stat status;
    const bool exists = ::stat(target_.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) cannotOpen();
    if (exists && !S_ISREG(status.st_mode)) {
        // A device or a FIFO: renaming over it would replace the device node itself. Opened
        // without blocking, a FIFO that nobody reads is refused at once instead of waiting for
        // a reader forever; the writes themselves block as usual.
        inPlace_ = true;
        file_.reset(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK));
        if (!file_.isOpen()) cannotOpen();
        const int flags = ::fcntl(file_.get(), F_GETFL);
        if (flags == -1 || ::fcntl(file_.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) cannotOpen();
    } else {
        if (baseName_.empty() || baseName_ == "." || baseName_ == "..") cannotOpen();
        openTemporary();
        // Replacing a file keeps its permissions, as writing into it did. (Best effort: a
        // file of another owner keeps the new file's default mode.)
        if (exists) (void)::fchmod(file_.get(), status.st_mode & 07777);
    }
    buffer_.attach(file_.get());
    stream_.rdbuf(&buffer_);
    stream_.imbue(std::locale::classic());
}

void ReplacingFile::openTemporary() {
    // An unnamed file in the folder first: it only gets a name once it is complete.
    file_.reset(::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file_.isOpen()) {
        unnamed_ = true;
        return;
    }
    // File systems (and kernels) without O_TMPFILE: a new file of a name no one else uses.
    // Mode 0666 lets the umask decide, as it does for any file a save creates.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(folder_, baseName_);
        file_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file_.isOpen()) {
            temporaryName_ = name;
            return;
        }
        if (errno != EEXIST) break;
    }
    cannotOpen();
}

bool ReplacingFile::linkUnnamed() {
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(folder_, baseName_);
        // Through /proc when it is mounted; AT_EMPTY_PATH otherwise (which needs a
        // capability most processes lack).
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST && ::linkat(file_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            temporaryName_ = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void ReplacingFile::commit() {
    stream_.flush();
    if (buffer_.failed() || !stream_.good()) cannotWrite();
    if (inPlace_) {
        if (!file_.close()) cannotWrite();
        return;
    }
    // The data reaches the disk before the name does, so that after a crash the name never
    // stands for a file whose content is still missing.
    if (::fsync(file_.get()) != 0) cannotWrite();
    if (unnamed_ && !linkUnnamed()) cannotWrite();
    if (!file_.close()) cannotWrite();
    if (::rename(temporaryName_.c_str(), target_.c_str()) != 0) cannotWrite();
    temporaryName_.clear();
    // The rename itself lasts only once the folder is synced. A folder that cannot be opened
    // for reading cannot be synced by this process at all; that is not a failed write.
    FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isOpen() && ::fsync(folder.get()) != 0 && errno != EINVAL) cannotWrite();
}

ReplacingFile::~ReplacingFile() {
    file_.close();
    if (!temporaryName_.empty()) ::unlink(temporaryName_.c_str());
}

}  // namespace proxim
