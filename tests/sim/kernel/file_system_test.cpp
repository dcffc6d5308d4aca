// The simulated disk: creating a file new never opens or follows what is at
// its name, deleting and renaming never follow a link, and the held, full or
// write-denied cases fail with the codes Windows gives.
#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

using namespace plat;

// Drives the simulated disk through the Win32-shaped calls in plat and judges the outcome through
// sim calls, which look at the disk without a handle. The base fixture resets the kernel, then two
// folders and one file with known content are planted. That file is the target of the planted
// links, so finding its content unchanged at the end shows that no create, move or delete went
// through a link. Handles have to be closed before a test returns, because the base TearDown
// counts live ones.
class FileSystemTest : public KernelTest {
protected:
    // The base SetUp comes first because it resets the kernel; the folders must be planted on the
    // fresh disk.
    void SetUp() override {
        KernelTest::SetUp();
        Plant();
    }
    // Static and apart from SetUp so that a test which calls sim::Reset between its cases can lay
    // the same ground again.
    static void Plant() {
        sim::CreateFolder("C:\\Traces");
        sim::CreateFolder("C:\\Secret");
        sim::PlantFile("C:\\Secret\\keep.txt", "precious");
    }
    // Gives nullptr on failure. The handle shares reading but not deletion, so while it is open
    // the file can be neither deleted nor renamed.
    Handle CreateNew(const char* path) {
        return CreateFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                          FILE_FLAG_OPEN_REPARSE_POINT);
    }
    // The marker stands for a file that could not be read, so such a file does not compare equal
    // to an empty one.
    static std::string Content(const std::string& path) {
        std::string content = "(none)";
        sim::FileContent(path, &content);
        return content;
    }
};

TEST_F(FileSystemTest, CreateNewRefusesWhateverHasTheName) {
    struct Case {
        const char* what;
        std::function<void()> plant;
        uint32_t error;
        // Differs from the planted name in case and in one slash, so a refusal also shows that
        // names are matched regardless of both. Only the missing-folder case overrides it.
        const char* path = "C:\\traces/T.TRACE";
    } cases[] = {
        {"a file", [] { sim::PlantFile("C:\\Traces\\t.trace", "old"); }, ERROR_FILE_EXISTS},
        {"a link to a file", [] { sim::PlantLink("C:\\Traces\\t.trace", "C:\\Secret\\keep.txt"); },
         ERROR_FILE_EXISTS},
        {"a link to nothing", [] { sim::PlantLink("C:\\Traces\\t.trace", "C:\\Secret\\new.txt"); },
         ERROR_FILE_EXISTS},
        {"a link to a folder", [] { sim::PlantLink("C:\\Traces\\t.trace", "C:\\Secret"); },
         ERROR_FILE_EXISTS},
        {"a folder", [] { sim::CreateFolder("C:\\Traces\\t.trace"); }, ERROR_FILE_EXISTS},
        {"no folder", [] {}, ERROR_PATH_NOT_FOUND, "C:\\Missing\\t.trace"},
        {"a folder without write rights", [] { sim::DenyFolderWrites("C:\\Traces"); },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The plants exclude one another, such as a file and a folder of one name, and denied
        // rights would carry over, so the cases start from a reset disk.
        sim::Reset();
        Plant();
        c.plant();
        EXPECT_EQ(CreateNew(c.path), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(Content("C:\\Secret\\keep.txt"), "precious");
        // This is the target of the link to nothing; it would exist if the create had gone through
        // that link.
        EXPECT_FALSE(sim::PathExists("C:\\Secret\\new.txt"));
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

TEST_F(FileSystemTest, WritesAppendUntilTheDiskIsFullOrTheFileHeld) {
    Handle file = CreateNew("C:\\Traces\\t.trace");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
    // Starts at a value no write here reports, so the count must really be stored by the call.
    uint32_t done = 9;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &done, nullptr));
    EXPECT_EQ(done, 3u);
    // Four bytes are left: the five-byte write must fail whole, with a count of 0 and nothing
    // stored, and the four-byte one still fits. With the first three bytes that gives "abcdefg".
    sim::SetDiskSpace(4);
    EXPECT_FALSE(WriteFile(file, "defgh", 5, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(WriteFile(file, "defg", 4, &done, nullptr));
    // Space is given back so that the next failure can only come from the hold.
    sim::SetDiskSpace(UINT64_MAX);
    sim::HoldFile("C:\\Traces\\t.trace", sim::FileHold::Range);
    EXPECT_FALSE(WriteFile(file, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(Content("C:\\Traces\\t.trace"), "abcdefg");
    // Open without sharing deletion: it can be neither deleted nor renamed.
    EXPECT_FALSE(DeleteFile("C:\\Traces\\t.trace"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(sim::OpenFiles(), 0);
    // The test's own handle is closed by now, so the sharing violations below come from this hold
    // alone.
    sim::HoldFile("C:\\Traces\\t.trace", sim::FileHold::Open);
    EXPECT_EQ(CreateFile("C:\\Traces\\t.trace", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileEx("C:\\Traces\\t.trace", "C:\\Traces\\u", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

// Shared between the test and its writer thread by pointer. It lives on the test's stack, so the
// thread must have ended before it goes out of scope.
struct HeldWriter {
    Handle file;
    bool wrote = false;
    uint32_t error = 0;
};

uint32_t PLAT_STDCALL WriteOnce(void* argument) {
    auto* w = static_cast<HeldWriter*>(argument);
    uint32_t done = 0;
    w->wrote = WriteFile(w->file, "held", 4, &done, nullptr);
    // The last error belongs to the calling thread, so the writer has to fetch it itself; the test
    // thread could not read it later.
    w->error = GetLastError();
    return 0;
}

// A share that stops answering: a write under the held path waits until it
// is let go or its thread's synchronous I/O is cancelled, which fails it
// with ERROR_OPERATION_ABORTED as Windows and Wine 8 do; a thread in no
// write has nothing to cancel (ERROR_NOT_FOUND).
TEST_F(FileSystemTest, HeldWritesWaitUntilLetGoOrCancelled) {
    Handle file = CreateNew("C:\\Traces\\t.trace");
    sim::CreateFolder("C:\\Other");
    Handle other = CreateNew("C:\\Other\\t.trace");
    // Begins with the same letters as the held folder but lies beside it, so the hold must compare
    // whole path components and not a string prefix.
    Handle near = CreateNew("C:\\Traces2");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(near, nullptr);
    sim::BlockFileWrites("c:/traces");
    uint32_t done = 0;
    EXPECT_TRUE(WriteFile(other, "x", 1, &done, nullptr)) << "outside the held path";
    EXPECT_TRUE(WriteFile(near, "x", 1, &done, nullptr)) << "a name that only begins alike";
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "let go");
        HeldWriter w{file};
        Handle thread = CreateThread(WriteOnce, &w);
        ASSERT_NE(thread, nullptr);
        // Simulated time passes only once the writer has got as far as it can, so it is waiting
        // inside its write afterwards.
        Sleep(10);
        // Exactly one in the second round too, so the write cancelled in the first is no longer
        // counted.
        EXPECT_EQ(sim::HeldFileWrites(), 1u);
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
        if (cancel) {
            EXPECT_TRUE(CancelSynchronousIo(thread));
        } else {
            sim::LetHeldFileWritesGo();
        }
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(w.wrote, !cancel);
        EXPECT_EQ(w.error, cancel ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS);
        EXPECT_FALSE(CancelSynchronousIo(thread)) << "it ended";
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        CloseHandle(thread);
    }
    // Two rounds wrote "held" but only the one let go reached the file; a cancelled write leaves
    // no bytes behind.
    EXPECT_EQ(Content("C:\\Traces\\t.trace"), "held");
    EXPECT_FALSE(CancelSynchronousIo(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The next write is made by the test thread itself, with nobody left to let it go, so the hold
    // must be lifted first.
    sim::ReleaseFileWrites();
    EXPECT_TRUE(WriteFile(file, "!", 1, &done, nullptr));
    EXPECT_EQ(Content("C:\\Traces\\t.trace"), "held!");
    for (Handle h : {file, other, near}) CloseHandle(h);
}

TEST_F(FileSystemTest, LinksAreSeenDeletedAndReplacedNeverFollowed) {
    sim::PlantLink("C:\\Traces\\file", "C:\\Secret\\keep.txt");
    sim::PlantLink("C:\\Folder", "C:\\Secret");
    // The target is a plain file, so the reparse flag shows that the link itself was described.
    EXPECT_EQ(GetFileAttributes("C:\\Traces\\file"),
              FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributes("C:\\Folder"),
              FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributes("C:\\Traces"), FILE_ATTRIBUTE_DIRECTORY);
    // Inside a path a link is followed, as Windows does.
    EXPECT_EQ(GetFileAttributes("C:\\Folder\\keep.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributes("C:\\Traces\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    sim::PlantFile("C:\\Traces\\t.trace", "new");
    // The link is the destination: its name becomes an ordinary file holding "new", and the target
    // is left alone, as the check on keep.txt below confirms.
    EXPECT_TRUE(MoveFileEx("C:\\Traces\\t.trace", "C:\\Traces\\file", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Content("C:\\Traces\\file"), "new");
    EXPECT_FALSE(sim::PathExists("C:\\Traces\\t.trace"));
    sim::PlantLink("C:\\Traces\\t.trace", "C:\\Secret\\keep.txt");
    // Without the replace flag even a link at the destination counts as an existing file.
    EXPECT_FALSE(MoveFileEx("C:\\Traces\\file", "C:\\Traces\\t.trace", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    sim::PlantLink("C:\\Traces\\dir", "C:\\Secret");
    EXPECT_FALSE(MoveFileEx("C:\\Traces\\file", "C:\\Traces\\dir", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Both deletions take away the link only; the folder and the file they point to remain.
    EXPECT_TRUE(DeleteFile("C:\\Traces\\dir"));
    EXPECT_TRUE(DeleteFile("C:\\Traces\\t.trace"));
    EXPECT_FALSE(sim::PathExists("C:\\Traces\\t.trace"));
    EXPECT_EQ(Content("C:\\Secret\\keep.txt"), "precious");
    EXPECT_EQ(sim::FolderEntries("C:\\Traces"), std::vector<std::string>{"file"});
    EXPECT_FALSE(DeleteFile("C:\\Traces\\t.trace"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace kernel_test
