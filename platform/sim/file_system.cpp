// The simulation's files on a disk: an in-memory tree of folders, files and
// symbolic links behind CreateFile, WriteFile and the file calls, with the
// test controls of a folder without write rights, a full disk and another
// program's hold on a file.
//
// Under the kernel lock, like every object: a file handle is a kernel object.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "platform/sim/call_counter.h"
#include "platform/sim/kernel_state.h"

namespace sim {
namespace detail {
namespace {

// Keeps each folder, file and link as a Node in one flat map keyed by its normalized path, so
// parents and children are found by cutting and comparing keys. The file calls split a path,
// follow its links in Resolve and look the resulting key up; the test controls go through KeyOf,
// which follows none. An open handle is a FileObj that shares the Node and adds to its counts;
// later opens, deletions and renames check those counts, and closing takes the same amounts off. A
// write may be parked on an event until a test control or a cancel wakes it. The Locked functions
// expect their caller to hold the kernel lock.
struct Node {
    enum Type { Folder, File, Link } type = File;
    std::string content;  // a file's bytes
    std::string target;   // a link's, as given
    // Stops entries directly in the folder from being created, deleted or renamed; bytes can still
    // be written to a file already in it.
    bool writesDenied = false;  // a folder's
    // Open refuses new opens, deletion and renaming; Range lets the file be opened but fails each
    // write with ERROR_LOCK_VIOLATION.
    FileHold hold = FileHold::None;
    // Open handles, and of them those that do not share writing or deleting.
    int opened = 0;
    int withoutWriteShare = 0;
    int withoutDeleteShare = 0;
    // Handles opened with GENERIC_WRITE; while there are some, an open that does not share writing
    // is refused.
    int writers = 0;
};

// Shares ownership of the node, so a file deleted or renamed while open keeps its bytes and counts
// for as long as the handle object lives.
struct FileObj final : Object {
    FileObj() : Object(Kind::File) {}
    std::shared_ptr<Node> node;
    // Links are already resolved in this key, and a later rename does not update it, so write
    // blocking goes on matching the name used at the open.
    std::string key;  // the path it was opened by
    // Access and share mode are kept as they were at the open, because CloseFileLocked must undo
    // exactly the counts that CreateDiskFile added.
    bool write = false;
    uint32_t share = 0;
};

// A write held by BlockFileWrites, on the writing thread's stack.
struct HeldWrite {
    ThreadRec* thread = nullptr;
    EventObj* wake = nullptr;  // set when it goes on or is cancelled
    // Tells the two reasons for a wake-up apart, since a release and a cancel set the same event.
    bool cancelled = false;
};

struct FileSystem {
    // By key: the path in lower case with "\" between its parts, no trailing one.
    std::map<std::string, std::shared_ptr<Node>> nodes;
    // Bytes that can still be written; UINT64_MAX means no limit and is never counted down.
    uint64_t space = UINT64_MAX;
    // Writes to files at or under blockKey ("" for all) wait while blocking.
    bool blocking = false;
    std::string blockKey;
    // Points into the stacks of waiting threads, so each writer must take its own entry out before
    // its wait function returns.
    std::vector<HeldWrite*> held;
};

FileSystem& Fs() {
    static FileSystem* fs = new FileSystem;  // never destroyed, as the kernel
    return *fs;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The parts of an absolute path, lower case: "c:" then each name; false for
// a path that is not one.
bool SplitPath(const std::string& path, std::vector<std::string>* parts) {
    // "C:/Log/../A.txt" becomes "c:" and "a.txt". The ".." is worked out on the text alone, before
    // any link is looked at.
    parts->clear();
    size_t at = 0;
    // A drive letter must be followed by a separator or the end: "c:" and "c:\x" pass, while the
    // drive-relative "c:x" is refused.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path.size() == 2 || IsSeparator(path[2]))) {
        parts->push_back(std::string(1, static_cast<char>(std::tolower(path[0]))) + ":");
        at = 2;
    } else if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
               path[2] != '.' && path[2] != '?') {
        parts->push_back("\\\\");  // a share's root; its server is the next part
        at = 2;
    } else {
        return false;
    }
    std::string part;
    // Runs one step past the last character so that the final part is stored too. Empty parts are
    // dropped, which makes doubled and trailing separators harmless.
    for (; at <= path.size(); ++at) {
        if (at == path.size() || IsSeparator(path[at])) {
            if (part == "..") {
                // The first part stays, so ".." at the root of a drive remains at the root.
                if (parts->size() > 1) parts->pop_back();
            } else if (!part.empty() && part != ".") {
                parts->push_back(part);
            }
            part.clear();
        } else {
            part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(path[at]))));
        }
    }
    return true;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string key;
    // A count below the number of parts gives the key of an ancestor: for "c:", "log", "a.txt", a
    // count of 2 gives "c:\log".
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) key += "\\";
        key += parts[i];
    }
    return key;
}

std::shared_ptr<Node> RootFolder() {
    // One node stands for the root of each drive, so a flag set on it through one drive letter
    // holds for the others too.
    static std::shared_ptr<Node>* root = new std::shared_ptr<Node>(std::make_shared<Node>());
    (*root)->type = Node::Folder;
    return *root;
}

std::shared_ptr<Node> At(const std::string& key) {
    if (key.find('\\') == std::string::npos) return RootFolder();  // "c:", or a share's root
    // Looks with find rather than operator[], which would add an empty entry for each path asked
    // about. A link is returned as itself, not followed.
    auto found = Fs().nodes.find(key);
    return found == Fs().nodes.end() ? nullptr : found->second;
}

// The key of path with every link inside it followed, and the last part
// too when followLast; empty when a part is missing or no folder, with
// *error saying which (ERROR_PATH_NOT_FOUND, or ERROR_FILE_NOT_FOUND for a
// missing last part).
std::string Resolve(const std::string& path, bool followLast, uint32_t* error) {
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts)) {
        *error = plat::ERROR_PATH_NOT_FOUND;
        return "";
    }
    // Each pass either returns or follows one link and starts again, so only followed links count
    // towards the limit of 32.
    for (int hops = 0; hops < 32;) {
        bool restarted = false;
        // Starts with the first two parts, since the root alone needs no lookup; for a bare "c:"
        // the loop does not run and "c:" is returned.
        for (size_t i = 2; i <= parts.size(); ++i) {
            const bool last = i == parts.size();
            std::shared_ptr<Node> node = At(Join(parts, i));
            if (!node) {
                // A missing last part is no error here: CREATE_NEW and a rename's destination need
                // the key of an entry that does not exist yet.
                if (last) return Join(parts, i);  // the caller decides what missing means
                *error = plat::ERROR_PATH_NOT_FOUND;
                return "";
            }
            if (node->type == Node::Link && (!last || followLast)) {
                std::vector<std::string> target;
                // A link's target must itself be an absolute path; a relative one ends the lookup
                // with ERROR_PATH_NOT_FOUND.
                if (!SplitPath(node->target, &target)) {
                    *error = plat::ERROR_PATH_NOT_FOUND;
                    return "";
                }
                // The parts after the link are put behind its target: with "c:\log" linked to
                // "d:\x", "c:\log\a.txt" becomes "d:\x\a.txt". The walk then restarts from the
                // front, because the target may run through links of its own.
                target.insert(target.end(), parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
                parts = target;
                ++hops;
                restarted = true;
                break;
            }
            if (!last && node->type != Node::Folder) {
                *error = plat::ERROR_PATH_NOT_FOUND;
                return "";
            }
        }
        if (!restarted) return Join(parts, parts.size());
    }
    *error = 1921;  // ERROR_CANT_RESOLVE_FILENAME: a loop of links
    return "";
}

std::string ParentOf(const std::string& key) {
    const size_t cut = key.rfind('\\');
    // A key without a separator is its own parent, so ParentAllows for "c:" checks the root folder
    // itself.
    return cut == std::string::npos ? key : key.substr(0, cut);
}

// Whether the folder a key lies in exists, as a folder, and lets its
// entries change; *error says why not.
bool ParentAllows(const std::string& key, bool change, uint32_t* error) {
    std::shared_ptr<Node> parent = At(ParentOf(key));
    if (!parent || parent->type != Node::Folder) {
        *error = plat::ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Only the direct parent is asked; a denied folder further up does not stop a change below it.
    if (change && parent->writesDenied) {
        *error = plat::ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Whether the entry may go away or be replaced now: nobody holds it open
// without sharing its deletion.
bool MayRemove(const Node& node, uint32_t* error) {
    // A Range hold does not count here: it stops writes, not deletion or renaming.
    if (node.hold == FileHold::Open || node.withoutDeleteShare > 0) {
        *error = plat::ERROR_SHARING_VIOLATION;
        return false;
    }
    return true;
}

uint32_t AttributesOf(const Node& node) {
    switch (node.type) {
    case Node::Folder: return plat::FILE_ATTRIBUTE_DIRECTORY;
    case Node::File: return plat::FILE_ATTRIBUTE_ARCHIVE;
    case Node::Link: {
        uint32_t ignored = 0;
        // Resolve follows the whole chain, so the node found is not a link again. If the target's
        // last part is missing, the link is reported as one to a file.
        const std::shared_ptr<Node> target = At(Resolve(node.target, true, &ignored));
        const bool folder = target && target->type == Node::Folder;
        return plat::FILE_ATTRIBUTE_REPARSE_POINT |
               (folder ? plat::FILE_ATTRIBUTE_DIRECTORY : plat::FILE_ATTRIBUTE_ARCHIVE);
    }
    }
    return 0;
}

// Null for a closed handle and for one of another kind. The pointer is good only while the lock is
// held; after a gap the handle must be looked up again.
FileObj* FileOfLocked(plat::Handle handle) {
    Object* o = LookupLocked(handle);
    return o && o->kind == Kind::File ? static_cast<FileObj*>(o) : nullptr;
}

// Creates (with its parents) or finds a folder, for the test controls.
std::shared_ptr<Node> MakeFolderLocked(const std::string& path) {
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts)) return nullptr;
    std::shared_ptr<Node> node = RootFolder();
    for (size_t i = 2; i <= parts.size(); ++i) {
        // Makes each missing ancestor in turn, "c:\a" and then "c:\a\b" for the latter path; an
        // entry already there is kept as it is.
        std::shared_ptr<Node>& slot = Fs().nodes[Join(parts, i)];
        if (!slot) {
            slot = std::make_shared<Node>();
            slot->type = Node::Folder;
        }
        node = slot;
    }
    return node;
}

// Works on the text alone, so a test control given a link's path acts on the link and not on its
// target. Empty when the path is not absolute.
std::string KeyOf(const std::string& path) {
    std::vector<std::string> parts;
    return SplitPath(path, &parts) ? Join(parts, parts.size()) : "";
}

}  // namespace

// Device names such as "\\.\COM3" are refused by SplitPath, which keeps them apart from disk files
// and shares.
bool IsDiskPath(const char* path) {
    std::vector<std::string> parts;
    return SplitPath(path, &parts);
}

// Returns null with the last error set on failure. The checks run from the path to the parent, the
// entry and then sharing, so the first that fails decides the error.
plat::Handle CreateDiskFile(const char* path, uint32_t access, uint32_t shareMode,
                            uint32_t creation, uint32_t flags) {
    using namespace plat;
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::CreateFile);
    uint32_t error = ERROR_SUCCESS;
    const bool openExisting = creation == OPEN_EXISTING;
    if (creation != CREATE_NEW && !openExisting) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // CREATE_NEW does not follow a link in the last place, so an existing link makes it fail with
    // ERROR_FILE_EXISTS even if its target is missing.
    const bool followLast = openExisting && !(flags & FILE_FLAG_OPEN_REPARSE_POINT);
    const std::string key = Resolve(path, followLast, &error);
    if (key.empty()) {
        SetLastErrorCode(error);
        return nullptr;
    }
    // Only creating changes the folder; an existing file in a folder with writes denied can still
    // be opened, for writing too.
    if (!ParentAllows(key, creation == CREATE_NEW, &error)) {
        SetLastErrorCode(error);
        return nullptr;
    }
    std::shared_ptr<Node> node = At(key);
    const bool write = (access & GENERIC_WRITE) != 0;
    if (creation == CREATE_NEW) {
        if (node) {
            SetLastErrorCode(ERROR_FILE_EXISTS);
            return nullptr;
        }
        // A new node has no handles and no hold, so the sharing check is needed only for an
        // existing file.
        node = std::make_shared<Node>();
        Fs().nodes[key] = node;
    } else {
        if (!node) {
            SetLastErrorCode(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (node->type == Node::Folder) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Each open must allow what the others do, and they what it does.
        const bool conflict = node->hold == FileHold::Open ||
                              (write && node->withoutWriteShare > 0) ||
                              (!(shareMode & FILE_SHARE_WRITE) && node->writers > 0) ||
                              (!(shareMode & FILE_SHARE_READ) && node->opened > 0);
        if (conflict) {
            SetLastErrorCode(ERROR_SHARING_VIOLATION);
            return nullptr;
        }
    }
    auto* file = new FileObj;
    file->node = node;
    file->key = key;
    file->write = write;
    file->share = shareMode;
    // From here each count must match what CloseFileLocked takes off; a new share or access rule
    // has to be added in both places.
    ++node->opened;
    if (!(shareMode & FILE_SHARE_WRITE)) ++node->withoutWriteShare;
    if (!(shareMode & FILE_SHARE_DELETE)) ++node->withoutDeleteShare;
    if (write) ++node->writers;
    SetLastErrorCode(ERROR_SUCCESS);
    return NewHandleLocked(file);
}

namespace {

bool WriteBlockedLocked(const FileObj& file) {
    const FileSystem& fs = Fs();
    if (!fs.blocking) return false;
    const std::string& key = fs.blockKey;
    // The separator after the prefix is required so that blocking "c:\log" catches "c:\log\a.txt"
    // but not "c:\logs\a.txt".
    return key.empty() || file.key == key ||
           (file.key.size() > key.size() && file.key.compare(0, key.size(), key) == 0 &&
            file.key[key.size()] == '\\');
}

// Until the writes go on (true) or the thread's synchronous I/O is cancelled
// (false).
bool WaitForWriteLocked(Lock& lock) {
    HeldWrite held;
    held.thread = CurrentThreadLocked();
    // This thread's own reference keeps the event alive through the wait, and is given back only
    // after the entry has left the held list, where others could still set it.
    held.wake = new EventObj;
    AddRefLocked(held.wake);
    Fs().held.push_back(&held);
    Object* objects[1] = {held.wake};
    // The lock is handed to the wait because the functions that set this event need it themselves.
    const uint32_t woke = WaitObjectsLocked(lock, 1, objects, plat::INFINITE);
    auto& all = Fs().held;
    all.erase(std::remove(all.begin(), all.end(), &held), all.end());
    ReleaseRefLocked(held.wake);
    // The block is not checked again after waking, which is how LetHeldFileWritesGo can pass the
    // waiting writes while later ones are still held.
    return woke == plat::WAIT_OBJECT_0 && !held.cancelled;
}

}  // namespace

// The return value says only whether the handle was a file and the call was dealt with here;
// whether the write succeeded is in *result.
bool WriteDiskFileIfFile(plat::Handle handle, const void* buffer, uint32_t length,
                         uint32_t* transferred, const plat::OVERLAPPED* overlapped, bool* result) {
    using namespace plat;
    Lock lock(KernelLock());
    FileObj* file = FileOfLocked(handle);
    if (!file) return false;
    // The first lookup only finds out whose call this is. The lock is dropped for the scheduling
    // point, so the handle may be closed before it is taken again.
    lock.unlock();
    sim::SchedulingPoint();
    lock.lock();
    CountCallHereLocked(sim::Call::WriteFile);
    *result = false;
    if (transferred) *transferred = 0;
    file = FileOfLocked(handle);  // closed meanwhile by another thread
    if (file && WriteBlockedLocked(*file) && !WaitForWriteLocked(lock)) {
        SetLastErrorCode(ERROR_OPERATION_ABORTED);
        return true;
    }
    // Looked up again because the wait may have let another thread close the handle, which would
    // leave the earlier pointer dangling.
    file = FileOfLocked(handle);
    uint32_t error = ERROR_SUCCESS;
    if (!file) {
        error = ERROR_INVALID_HANDLE;
    } else if (overlapped || (!buffer && length) || !transferred) {
        // Disk writes are synchronous in this model, so an OVERLAPPED is refused and the byte
        // count must have somewhere to go.
        error = ERROR_INVALID_PARAMETER;
    } else if (!file->write || file->node->type != Node::File) {
        error = ERROR_ACCESS_DENIED;
    } else if (file->node->hold == FileHold::Range) {
        // A write is taken whole or not at all: with 10 bytes of space, 12 fail and leave both
        // file and space as they were, and 4 then succeed and leave 6.
        error = ERROR_LOCK_VIOLATION;
    } else if (length > Fs().space) {
        error = ERROR_DISK_FULL;
    }
    if (error != ERROR_SUCCESS) {
        SetLastErrorCode(error);
        return true;
    }
    if (Fs().space != UINT64_MAX) Fs().space -= length;
    // There is no file position: each write goes to the end of the file, whichever handle makes
    // it.
    file->node->content.append(static_cast<const char*>(buffer), length);
    *transferred = length;
    *result = true;
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

void CloseFileLocked(Object* object) {
    auto* file = static_cast<FileObj*>(object);
    Node& node = *file->node;
    --node.opened;
    if (!(file->share & plat::FILE_SHARE_WRITE)) --node.withoutWriteShare;
    if (!(file->share & plat::FILE_SHARE_DELETE)) --node.withoutDeleteShare;
    if (file->write) --node.writers;
}

// Held writers are only woken; each removes its own entry from the list once it runs. Nodes with
// open handles live on through their FileObj.
void ResetFilesLocked() {
    Fs().nodes.clear();
    Fs().space = UINT64_MAX;
    Fs().blocking = false;
    Fs().blockKey.clear();
    for (HeldWrite* held : Fs().held) SetEventLocked(held->wake);
}

bool CancelHeldWriteLocked(const ThreadObj* thread) {
    bool any = false;
    for (HeldWrite* held : Fs().held) {
        if (held->thread->object != thread) continue;
        // Must be set along with the event under the same lock, or the writer would take the
        // wake-up for a release and write its bytes.
        held->cancelled = true;
        SetEventLocked(held->wake);
        any = true;
    }
    return any;
}

}  // namespace detail

using namespace detail;

void CreateFolder(const std::string& path) {
    Lock lock(KernelLock());
    MakeFolderLocked(path);
}

// Makes no parent folders, so they must exist for the file calls to reach the file. An entry
// already there is replaced, while handles open on it keep the old node.
void PlantFile(const std::string& path, const std::string& content) {
    Lock lock(KernelLock());
    const std::string key = KeyOf(path);
    if (key.empty()) return;
    auto node = std::make_shared<Node>();
    node->content = content;
    Fs().nodes[key] = node;
}

void PlantLink(const std::string& path, const std::string& target) {
    Lock lock(KernelLock());
    const std::string key = KeyOf(path);
    if (key.empty()) return;
    auto node = std::make_shared<Node>();
    node->type = Node::Link;
    // Stored unchecked and parsed only when the link is followed, so a test can plant a link that
    // leads nowhere.
    node->target = target;
    Fs().nodes[key] = node;
}

bool PathExists(const std::string& path) {
    Lock lock(KernelLock());
    const std::string key = KeyOf(path);
    // A link counts as existing even when its target does not.
    return !key.empty() && At(key) != nullptr;
}

bool FileContent(const std::string& path, std::string* content) {
    Lock lock(KernelLock());
    const std::shared_ptr<Node> node = At(KeyOf(path));
    if (!node || node->type != Node::File) return false;
    *content = node->content;
    return true;
}

std::vector<std::string> FolderEntries(const std::string& path) {
    Lock lock(KernelLock());
    const std::string key = KeyOf(path);
    std::vector<std::string> names;
    for (const auto& entry : Fs().nodes) {
        // Direct children only: for "c:\log", "c:\log\a.txt" gives "a.txt" and "c:\log\old\b.txt"
        // gives nothing. Names come out in lower case and in key order.
        if (ParentOf(entry.first) == key && entry.first != key) {
            names.push_back(entry.first.substr(key.size() + 1));
        }
    }
    return names;
}

void DenyFolderWrites(const std::string& path) {
    Lock lock(KernelLock());
    // Creates the folder if it is missing, so a test need not call CreateFolder first.
    if (std::shared_ptr<Node> folder = MakeFolderLocked(path)) folder->writesDenied = true;
}

void SetDiskSpace(uint64_t bytes) {
    Lock lock(KernelLock());
    // Replaces what is left rather than adding to it. Writes count it down, and deleting a file
    // gives nothing back.
    Fs().space = bytes;
}

void HoldFile(const std::string& path, FileHold hold) {
    Lock lock(KernelLock());
    // Does nothing for an entry that does not exist; FileHold::None lifts an earlier hold.
    if (std::shared_ptr<Node> node = At(KeyOf(path))) node->hold = hold;
}

void BlockFileWrites(const std::string& path) {
    Lock lock(KernelLock());
    FileSystem& fs = Fs();
    fs.blocking = true;
    fs.blockKey = path.empty() ? std::string() : KeyOf(path);
}

void LetHeldFileWritesGo() {
    Lock lock(KernelLock());
    // Leaves blocking set, unlike ReleaseFileWrites: the writes waiting now go on, and the next
    // one is held again.
    for (HeldWrite* held : Fs().held) SetEventLocked(held->wake);
    KickClockLocked(lock);
}

void ReleaseFileWrites() {
    Lock lock(KernelLock());
    Fs().blocking = false;
    for (HeldWrite* held : Fs().held) SetEventLocked(held->wake);
    KickClockLocked(lock);
}

uint32_t HeldFileWrites() {
    Lock lock(KernelLock());
    // A writer already woken still counts until its thread has run and taken itself off the list.
    return static_cast<uint32_t>(Fs().held.size());
}

int64_t OpenFiles() {
    Lock lock(KernelLock());
    int64_t open = 0;
    // Counts through the entries in the tree, so a handle on a file since deleted is not included.
    for (const auto& entry : Fs().nodes) open += entry.second->opened;
    return open;
}

}  // namespace sim

// ---- plat:: file calls ----------------------------------------------------------

namespace plat {

using namespace sim::detail;

bool CancelSynchronousIo(Handle thread) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    Object* o = LookupLocked(thread);
    if (!o || o->kind != Kind::Thread) {
        SetLastErrorCode(ERROR_INVALID_HANDLE);
        return false;
    }
    // Only a write held by BlockFileWrites can be cancelled; a thread that is not in one gives
    // ERROR_NOT_FOUND.
    if (!CancelHeldWriteLocked(static_cast<ThreadObj*>(o))) {
        SetLastErrorCode(ERROR_NOT_FOUND);
        return false;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

uint32_t GetFileAttributes(const char* path) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::GetFileAttributes);
    uint32_t error = ERROR_SUCCESS;
    // The last part is not followed, so a link reports its own reparse attribute.
    const std::string key = path ? Resolve(path, false, &error) : std::string();
    const std::shared_ptr<Node> node = key.empty() ? nullptr : At(key);
    if (!node) {
        // An empty key with no error set means path was null; a key without a node means only the
        // last part is missing.
        SetLastErrorCode(key.empty() ? (error ? error : ERROR_PATH_NOT_FOUND) : ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastErrorCode(ERROR_SUCCESS);
    return AttributesOf(*node);
}

uint32_t GetFileType(Handle file) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::GetFileType);
    Object* o = LookupLocked(file);
    if (o && o->kind == Kind::File) {
        SetLastErrorCode(ERROR_SUCCESS);
        return FILE_TYPE_DISK;
    }
    if (o && o->kind == Kind::Port) {
        SetLastErrorCode(ERROR_SUCCESS);
        return FILE_TYPE_CHAR;
    }
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
}

bool GetFileInformationByHandle(Handle file, BY_HANDLE_FILE_INFORMATION* info) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::GetFileInformationByHandle);
    FileObj* f = FileOfLocked(file);
    if (!f || !info) {
        SetLastErrorCode(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    *info = {};
    info->dwFileAttributes = AttributesOf(*f->node);
    const uint64_t size = f->node->content.size();
    // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives a high part of 1 and a
    // low part of 0x40000000.
    info->nFileSizeLow = static_cast<uint32_t>(size);
    info->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    info->nNumberOfLinks = 1;
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

bool DeleteFile(const char* path) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::DeleteFile);
    uint32_t error = ERROR_SUCCESS;
    const std::string key = path ? Resolve(path, false, &error) : std::string();
    const std::shared_ptr<Node> node = key.empty() ? nullptr : At(key);
    if (!node) {
        SetLastErrorCode(key.empty() ? (error ? error : ERROR_PATH_NOT_FOUND) : ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The folder test comes first, so a folder gives ERROR_ACCESS_DENIED without its parent being
    // asked.
    if (node->type == Node::Folder || !ParentAllows(key, true, &error)) {
        SetLastErrorCode(node->type == Node::Folder ? ERROR_ACCESS_DENIED : error);
        return false;
    }
    if (!MayRemove(*node, &error)) {
        SetLastErrorCode(error);
        return false;
    }
    // Takes away the name only; a handle that shares deletion keeps the node and can still write
    // to it.
    Fs().nodes.erase(key);
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

bool MoveFileEx(const char* from, const char* to, uint32_t flags) {
    sim::SchedulingPoint();
    Lock lock(KernelLock());
    CountCallHereLocked(sim::Call::MoveFileEx);
    uint32_t error = ERROR_SUCCESS;
    const std::string fromKey = from ? Resolve(from, false, &error) : std::string();
    const std::shared_ptr<Node> node = fromKey.empty() ? nullptr : At(fromKey);
    if (!node) {
        SetLastErrorCode(fromKey.empty() ? (error ? error : ERROR_PATH_NOT_FOUND)
                                         : ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::string toKey = to ? Resolve(to, false, &error) : std::string();
    if (toKey.empty()) {
        SetLastErrorCode(error ? error : ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (node->type == Node::Folder) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);  // the model renames files and links only
        return false;
    }
    // Both folders change, as one loses an entry and the other gains one, so both must allow it.
    if (!ParentAllows(fromKey, true, &error) || !ParentAllows(toKey, true, &error) ||
        !MayRemove(*node, &error)) {
        SetLastErrorCode(error);
        return false;
    }
    // Must come before the replacement below: with equal keys, storing the node and then erasing
    // fromKey would lose the file. Keys are lower case, so a rename that changes only case ends
    // here too.
    if (toKey == fromKey) {
        SetLastErrorCode(ERROR_SUCCESS);
        return true;
    }
    if (const std::shared_ptr<Node> there = At(toKey)) {
        // The entry there is replaced, a link too, never what it points at.
        // A folder, or a link to one, is not replaced by a file (as under Wine).
        const bool folder = (AttributesOf(*there) & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!(flags & MOVEFILE_REPLACE_EXISTING) || folder) {
            SetLastErrorCode(folder ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
            return false;
        }
        // The entry being replaced disappears, so it has to pass the same sharing check as a
        // deletion.
        if (!MayRemove(*there, &error)) {
            SetLastErrorCode(error);
            return false;
        }
    }
    // The node itself moves to the new key, so its content, its hold and the counts of its open
    // handles go with it.
    Fs().nodes[toKey] = node;
    Fs().nodes.erase(fromKey);
    SetLastErrorCode(ERROR_SUCCESS);
    return true;
}

}  // namespace plat
