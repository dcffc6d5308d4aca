// Opening, identifying and reading disk files on POSIX and on Windows, refusing devices and pipes.
#include "tools/term/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace term {
namespace {

// Opens files by descriptor and accepts only regular files on a disk, judged by what was opened
// and not by the name. Two sets of helpers with the same names, one for Windows and one for POSIX,
// keep the DiskFile methods free of platform code. Opening for writing leaves the old content
// alone, so a caller can compare files with SameFileAs before TakeEmptied empties one and hands it
// over as a stream. The made_ flag records that this object created the file, and Discard deletes
// it only then.
const char kNotOnDisk[] = "is not a file on a disk but a device or a pipe";
const char kFolder[] = "is a folder, not a file";

// On Windows a folder does not open at all, and elsewhere it opens as no
// regular file; either way the name alone tells what it is.
// It keeps errno for the reason of what failed before.
bool IsFolder(const std::string& path) {
    const int before = errno;
    struct stat info;
    const bool folder = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    errno = before;
    return folder;
}

// Reads errno, so nothing that changes it may run between the failed call and this one.
std::string Reason(const char* what) {
    return std::string(what) + " (" + std::strerror(errno) + ")";
}

#ifdef _WIN32
constexpr int kReadFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kWriteFlags = _O_WRONLY | _O_BINARY | _O_NOINHERIT;
// Exclusive creation fails if the file has appeared meanwhile, so success proves that this call
// made it.
constexpr int kMakeFlags = kWriteFlags | _O_CREAT | _O_EXCL;
constexpr int kMakeMode = _S_IREAD | _S_IWRITE;
int OpenFd(const std::string& path, int flags) { return _open(path.c_str(), flags, kMakeMode); }
void CloseFd(int fd) { _close(fd); }
void RemoveFile(const std::string& path) { _unlink(path.c_str()); }
bool Replace(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
// MoveFileExA reports through GetLastError and not through errno.
std::string LastError() { return "Win32 error " + std::to_string(GetLastError()); }
bool Empty(int fd) { return _chsize_s(fd, 0) == 0; }
FILE* StreamOf(int fd) { return _fdopen(fd, "wb"); }
// The count is capped at 1 GiB so that the result fits an int; DiskFile::Read loops for the
// remainder.
int ReadFd(int fd, void* buffer, size_t n) {
    return _read(fd, buffer, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}

// A COM port or NUL opens like a file; only the handle tells what it is.
bool Identify(int fd, uint64_t* volume, uint64_t* index, uint64_t* size) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    *volume = info.dwVolumeSerialNumber;
    *index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}
#else
// Without O_NONBLOCK, opening a pipe would wait for its other end.
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// With O_NONBLOCK, opening a pipe that has no reader fails at once instead of waiting for one.
constexpr int kWriteFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int kMakeFlags = kWriteFlags | O_CREAT | O_EXCL;
constexpr mode_t kMakeMode = 0666;
int OpenFd(const std::string& path, int flags) { return open(path.c_str(), flags, kMakeMode); }
void CloseFd(int fd) { close(fd); }
void RemoveFile(const std::string& path) { unlink(path.c_str()); }
bool Replace(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}
std::string LastError() { return std::strerror(errno); }
// The descriptor was opened non-blocking only for the sake of the open; the flag is taken off
// before a stream writes through it.
bool Empty(int fd) {
    return ftruncate(fd, 0) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
}
FILE* StreamOf(int fd) { return fdopen(fd, "wb"); }
int ReadFd(int fd, void* buffer, size_t n) {
    return static_cast<int>(read(fd, buffer, n > (1u << 30) ? (1u << 30) : n));
}

// Device and inode numbers together name a file whatever path led to it, which SameFileAs builds
// on.
bool Identify(int fd, uint64_t* volume, uint64_t* index, uint64_t* size) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *volume = static_cast<uint64_t>(info.st_dev);
    *index = static_cast<uint64_t>(info.st_ino);
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}
#endif

}  // namespace

DiskFile::~DiskFile() { Close(); }

DiskFile::DiskFile(DiskFile&& other) noexcept
    : fd_(other.fd_), made_(other.made_), path_(std::move(other.path_)), volume_(other.volume_),
      index_(other.index_), size_(other.size_) {
    // Without this both objects would close the same descriptor, and the emptied one could still
    // delete the file.
    other.fd_ = -1;
    other.made_ = false;
}

void DiskFile::Close() {
    if (fd_ >= 0) CloseFd(fd_);
    fd_ = -1;
}

bool DiskFile::OpenToRead(const std::string& path, std::string* error) {
    Close();
    path_ = path;
    // A file opened for reading was not made here, so a later Discard must not delete it.
    made_ = false;
    fd_ = OpenFd(path, kReadFlags);
    if (fd_ < 0) {
        *error = IsFolder(path) ? kFolder : Reason("cannot be read");
        return false;
    }
    if (!Identify(fd_, &volume_, &index_, &size_)) {
        Close();
        *error = IsFolder(path) ? kFolder : kNotOnDisk;
        return false;
    }
    return true;
}

bool DiskFile::OpenToWrite(const std::string& path, std::string* error) {
    Close();
    path_ = path;
    made_ = false;
    // The one there first, never made anew: a device name would be made.
    fd_ = OpenFd(path, kWriteFlags);
    // If the file is missing it is created exclusively; if another process creates it in between,
    // EEXIST leads back to a plain open, and made_ stays false because the file is not ours to
    // delete.
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = OpenFd(path, kMakeFlags);
        made_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) fd_ = OpenFd(path, kWriteFlags);
    }
    if (fd_ < 0) {
        *error = IsFolder(path) ? kFolder : Reason("cannot be written");
        return false;
    }
    if (!Identify(fd_, &volume_, &index_, &size_)) {
        // Discard and not Close, so that a file just created is removed again.
        Discard();
        *error = IsFolder(path) ? kFolder : kNotOnDisk;
        return false;
    }
    return true;
}

bool DiskFile::SameFileAs(const DiskFile& other) const {
    // Compares what Identify stored, so both objects must have been opened successfully before.
    return volume_ == other.volume_ && index_ == other.index_;
}

size_t DiskFile::Read(void* buffer, size_t n) {
    size_t done = 0;
    // A single read may return less than asked: for 10 bytes it may give 4, and the next round
    // asks for 6. A result below n means the end of the file or an error, which the count does not
    // tell apart.
    while (done < n) {
        const int got = ReadFd(fd_, static_cast<char*>(buffer) + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

FILE* DiskFile::TakeEmptied(std::string* error) {
    FILE* stream = Empty(fd_) ? StreamOf(fd_) : nullptr;
    // The reason is taken before Discard, whose calls may change errno.
    if (!stream) {
        *error = Reason("cannot be written");
        Discard();
        return nullptr;
    }
    fd_ = -1;  // the stream's now
    made_ = false;
    return stream;
}

void DiskFile::Discard() {
    // Closed first, since Windows does not delete a file that is open this way.
    Close();
    if (made_) RemoveFile(path_);
    made_ = false;
}

std::string LinkedFile(const std::string& path) {
#ifdef _WIN32
    return path;
#else
    // Fails for a path that does not exist, which is then returned as given. Resolving matters
    // before a replacement, because rename puts the new file in place of a link and not of its
    // target.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    const std::string file = resolved;
    std::free(resolved);
    return file;
#endif
}

void RemoveDiskFile(const std::string& path) { RemoveFile(path); }

bool ReplaceDiskFile(const std::string& from, const std::string& to, std::string* error) {
    if (Replace(from, to)) return true;
    *error = "cannot be put in place of the old file (" + LastError() + ")";
    return false;
}

}  // namespace term
