// A file on a disk, as the console reads and writes its files: opened by
// name, refused when the name is a device or a pipe (on Windows COM1 to COM9,
// NUL and the \\.\ names are devices in any folder), and known by the file
// itself, so that two names of one file are seen to be one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace term {

class DiskFile {
public:
    DiskFile() = default;
    ~DiskFile();  // closes it, if it is still held
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;
    DiskFile(DiskFile&& other) noexcept;

    // False with a one-line reason: "cannot be read (...)", "cannot be
    // written (...)", "is a folder, not a file", or "is not a file on a
    // disk ...". Opening to write
    // makes the file if it is missing, and keeps what it holds until Take.
    bool OpenToRead(const std::string& path, std::string* error);
    bool OpenToWrite(const std::string& path, std::string* error);

    // The same file, whatever names it was opened by.
    bool SameFileAs(const DiskFile& other) const;
    uint64_t size() const { return size_; }

    // Up to n bytes from where the last read ended; fewer at the end.
    size_t Read(void* buffer, size_t n);
    // Empties a file opened to write and hands it over as a stream; null
    // with a reason if it cannot be emptied.
    FILE* TakeEmptied(std::string* error);
    // Lets go of a file opened to write, removing it if this open made it.
    void Discard();

private:
    void Close();

    int fd_ = -1;
    bool made_ = false;  // this open made the file
    std::string path_;
    uint64_t volume_ = 0;  // device and inode, or volume and file index
    uint64_t index_ = 0;
    uint64_t size_ = 0;
};

// The file a path names through symbolic links, or the path itself where
// there is none (or no such file yet, or on Windows).
std::string LinkedFile(const std::string& path);
// Removes a file, if it is there.
void RemoveDiskFile(const std::string& path);
// Puts the file from over the file to, in one step where the system can:
// to is either as it was or the new file. False with a one-line reason.
bool ReplaceDiskFile(const std::string& from, const std::string& to, std::string* error);

}  // namespace term
