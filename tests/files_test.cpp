// The kernel's file calls over host files: names found ignoring case and
// kept inside the drive, share and access modes between handles, the
// read-only attribute, open-file range locks, the fault seams, and the
// calls of saves that replace a file (a new file beside it, the folder's
// flush, the modes and current name of a handle).
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dirs.h"
#include "platform/files.h"
#include "tests/testsupport.h"
#include "platform/files_seam.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public BoardFolderTest {
  protected:
    void TearDown() override {
        FilesClearFaults();
        BoardFolderTest::TearDown();
    }
    static HANDLE Open(const char* name, DWORD access, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE,
                       DWORD disposition = OPEN_EXISTING) {
        return CreateFileA(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static std::string ReadAll(HANDLE h) {
        char buf[256];
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
        return std::string(buf, n);
    }
};

TEST_F(FilesTest, NamesAreFoundIgnoringCaseWithEitherSeparator) {
    Put("sub/file.txt", "hello");
    HANDLE h = Open("C:\\Sub\\FILE.TXT", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "hello");
    EXPECT_TRUE(CloseHandle(h));

    // A new name that matches an existing one but for case is that file.
    Put("tb-rt.ini", "old");
    h = Open("C:/TB-RT.INI", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    h = Open("C:\\tb-rt.ini", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "new");
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(root_ + "/TB-RT.INI"));  // the existing spelling stays
    EXPECT_EQ(Get("tb-rt.ini"), "new");
}

TEST_F(FilesTest, OpenFailuresSetTheKernelsLastError) {
    Put("there.txt", "x");
    fs::create_directories(root_ + "/dir");
    struct Case {
        const char* name;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"C:\\missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\nofolder\\a.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"C:\\there.txt", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"C:\\dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"D:\\there.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\there.txt", GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Open(c.name, c.access, 0, c.disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(FilesTest, NothingOutsideTheDriveIsReachable) {
    TempDir outside;
    std::ofstream(outside.Path() + "/secret.txt") << "s";
    fs::create_directory_symlink(outside.Path(), root_ + "/out");
    fs::create_symlink(outside.Path() + "/secret.txt", root_ + "/link.txt");
    // A refused link is "not found": a folder on the way, or the file itself.
    EXPECT_EQ(Open("C:\\out\\secret.txt", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open("C:\\out\\new.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(outside.Path() + "/new.txt"));
    EXPECT_EQ(Open("C:\\link.txt", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA("C:\\link.txt"), INVALID_FILE_ATTRIBUTES);
    // ".." stays at the root of the drive.
    std::string up = "C:\\..\\..\\..\\.." + outside.Path();
    EXPECT_EQ(Open(up.c_str(), GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A link that stays inside is followed.
    Put("real.txt", "r");
    fs::create_symlink(root_ + "/real.txt", root_ + "/inner.txt");
    HANDLE h = Open("C:\\inner.txt", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// Names opened before are remembered; what changed on disk since is seen.
TEST_F(FilesTest, ReopeningSeesChangesOnDisk) {
    Put("x/f.txt", "one");
    for (int i = 0; i < 2; ++i) {
        HANDLE h = Open("C:\\X\\F.TXT", GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ReadAll(h), "one");
        CloseHandle(h);
    }
    fs::rename(root_ + "/x/f.txt", root_ + "/x/F.txt");  // another spelling
    HANDLE h = Open("C:\\X\\F.TXT", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA("C:\\x\\f.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Open("C:\\X\\F.TXT", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The folder swapped for a link to elsewhere: refused, not followed.
    TempDir outside;
    std::ofstream(outside.Path() + "/F.txt") << "secret";
    fs::remove_all(root_ + "/x");
    fs::create_directory_symlink(outside.Path(), root_ + "/x");
    EXPECT_EQ(Open("C:\\X\\F.TXT", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    fs::remove(root_ + "/x");
    EXPECT_EQ(Open("C:\\X\\F.TXT", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, ShareModesAndAccessAreEnforcedBetweenHandles) {
    Put("f.bin", "abc");
    HANDLE reader = Open("C:\\f.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("C:\\f.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A refused truncating open leaves the data alone.
    EXPECT_EQ(Open("C:\\f.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Get("f.bin"), "abc");
    HANDLE second = Open("C:\\F.BIN", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // A read-only handle does not write, and the other way round.
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(second, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    CloseHandle(second);
    CloseHandle(reader);
    HANDLE writer = Open("C:\\f.bin", GENERIC_WRITE, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char c;
    EXPECT_FALSE(ReadFile(writer, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open("C:\\f.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_FALSE(CloseHandle(writer));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE again = Open("C:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0);  // all closed: free again
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

// A file held without FILE_SHARE_WRITE is not deleted, moved away or
// replaced by a move; once its handle is closed it is.
TEST_F(FilesTest, DeleteAndMoveRefuseAFileHeldWithoutWriteSharing) {
    for (DWORD share : {0u, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE}) {
        SCOPED_TRACE(share);
        Put("held.txt", "held");
        Put("other.txt", "other");
        HANDLE h = Open("C:\\HELD.TXT", GENERIC_READ, share);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (!(share & FILE_SHARE_WRITE)) {
            EXPECT_FALSE(DeleteFileA("C:\\held.txt"));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_FALSE(MoveFileA("C:\\held.txt", "C:\\away.txt"));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_FALSE(MoveFileExA("C:\\other.txt", "C:\\held.txt", MOVEFILE_REPLACE_EXISTING));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(Get("held.txt"), "held");
            EXPECT_EQ(Get("other.txt"), "other");
            CloseHandle(h);
        }
        EXPECT_TRUE(MoveFileExA("C:\\other.txt", "C:\\held.txt", MOVEFILE_REPLACE_EXISTING));
        EXPECT_TRUE(MoveFileA("C:\\held.txt", "C:\\away.txt"));
        EXPECT_TRUE(DeleteFileA("C:\\away.txt"));
        EXPECT_FALSE(fs::exists(root_ + "/away.txt"));
        if (share & FILE_SHARE_WRITE) {
            EXPECT_EQ(ReadAll(h), "held");  // the handle keeps the file it opened
            CloseHandle(h);
        }
    }
}

// Deletes from another thread never remove a file while a handle that
// denies writing holds it: the check and the removal are one step as far
// as opens are concerned.
TEST_F(FilesTest, ADeleteNeverFallsBetweenAnOpenAndItsHolding) {
    std::atomic<bool> stop{false};
    std::atomic<int> deleted{0};
    std::thread deleter([&] {
        while (!stop)
            if (DeleteFileA("C:\\race.txt")) ++deleted;
    });
    int held = 0;
    // Under load the deleter may not run at all for a while: go on until it
    // has removed the file at least once (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 3000 || (deleted == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        HANDLE h = Open("C:\\race.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                        i % 3 ? OPEN_ALWAYS : OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), i % 3 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND) << i;
            continue;
        }
        ++held;
        ASSERT_NE(GetFileAttributesA("C:\\race.txt"), INVALID_FILE_ATTRIBUTES) << i;
        CloseHandle(h);
    }
    stop = true;
    deleter.join();
    EXPECT_GT(held, 0);
    EXPECT_GT(deleted.load(), 0);
}

// Random opens, closes and deletes of three files under every access and
// share mode, by names opened before and names looked up afresh, against a
// plain list of the open handles.
TEST_F(FilesTest, ShareChecksAgreeWithAListOfOpenHandles) {
    struct Held {
        int file, generation;
        DWORD access, share;
        HANDLE h;
    };
    std::vector<Held> model;
    int generation[3] = {0, 0, 0};
    const std::string files[3] = {"f0.bin", "f1.bin", "f2.bin"};
    for (const std::string& f : files) Put(f, "x");
    std::mt19937 rng(7);
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    for (int step = 0; step < 4000; ++step) {
        int f = static_cast<int>(rng() % 3);
        std::string name = "C:\\" + files[f];
        for (size_t i = 3; i < name.size(); ++i)
            if (rng() % 4 == 0) name[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
        unsigned op = rng() % 8;
        if (op < 4) {
            DWORD access = accesses[rng() % 3], share = rng() % 4;
            bool allowed = true;
            for (const Held& o : model) {
                if (o.file != f || o.generation != generation[f]) continue;
                if (((access & GENERIC_READ) && !(o.share & FILE_SHARE_READ)) ||
                    ((access & GENERIC_WRITE) && !(o.share & FILE_SHARE_WRITE)) ||
                    ((o.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
                    ((o.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)))
                    allowed = false;
            }
            HANDLE h = Open(name.c_str(), access, share);
            ASSERT_EQ(h != INVALID_HANDLE_VALUE, allowed) << "step " << step << " " << name;
            if (h != INVALID_HANDLE_VALUE) model.push_back(Held{f, generation[f], access, share, h});
            else
                ASSERT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        } else if (op < 7) {
            if (model.empty()) continue;
            size_t i = rng() % model.size();
            CloseHandle(model[i].h);
            model.erase(model.begin() + static_cast<long>(i));
        } else {
            bool denied = false;
            for (const Held& o : model)
                if (o.file == f && o.generation == generation[f] && !(o.share & FILE_SHARE_WRITE)) denied = true;
            ASSERT_EQ(DeleteFileA(name.c_str()), !denied) << "step " << step;
            if (!denied) {
                ++generation[f];  // a new file of that name
                Put(files[f], "x");
            }
        }
    }
    for (const Held& o : model) CloseHandle(o.h);
}

TEST_F(FilesTest, ReadOnlyAttributeRefusesWritingEvenToRoot) {
    Put("ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesA("C:\\RO.TXT", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(Open("C:\\ro.txt", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(Get("ro.txt"), "keep");
    HANDLE h = Open("C:\\ro.txt", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "keep");
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_NORMAL);
    h = Open("C:\\ro.txt", GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    fs::create_directories(root_ + "/d");
    EXPECT_EQ(GetFileAttributesA("C:\\D") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, RangeLocksConflictBetweenHandlesAndEndWithTheHandle) {
    Put("l.bin", std::string(100, 'x'));
    HANDLE a = Open("C:\\l.bin", GENERIC_READ | GENERIC_WRITE);
    HANDLE b = Open("C:\\l.bin", GENERIC_READ);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(LockFile(a, 10, 0, 10, 0));
    EXPECT_FALSE(LockFile(b, 15, 0, 10, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(LockFile(a, 19, 0, 1, 0));  // a handle's own ranges do not overlap either
    EXPECT_TRUE(LockFile(b, 20, 0, 10, 0));  // a read-only handle locks too
    EXPECT_FALSE(UnlockFile(a, 10, 0, 5, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_TRUE(UnlockFile(b, 20, 0, 10, 0));
    EXPECT_TRUE(LockFile(b, 0x10, 1, 10, 0));  // beyond 4 GB
    CloseHandle(a);
    EXPECT_TRUE(LockFile(b, 10, 0, 10, 0));  // closing a dropped its locks
    CloseHandle(b);
}

TEST_F(FilesTest, PointerSizeAndEndOfFile) {
    HANDLE h = Open("C:\\p.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 7u);
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);  // 4 GB + 5: seeking does not extend
    EXPECT_EQ(high, 1);
    DWORD sizeHigh = 9;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 10u);
    EXPECT_EQ(sizeHigh, 0u);
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 4u);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_EQ(Get("p.bin"), "0123");
}

TEST_F(FilesTest, WriteFaultSeamShortensOrFailsHostWrites) {
    HANDLE h = Open("C:\\w.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Short host writes are continued until every byte is there.
    FilesInjectWriteFaults(3, 2, 0);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abcdefghij", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    // A full disk after part of the data: failure, with the part counted.
    FilesInjectWriteFaults(1, 4, ENOSPC);
    EXPECT_FALSE(WriteFile(h, "klmnopqrst", 10, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(GetFileSize(h, nullptr), 14u);
    CloseHandle(h);
    EXPECT_EQ(Get("w.bin"), "abcdefghijklmn");
}

// The step seam counts creates, writes, flushes and renames from the next
// one, and fails the one it was armed for with its errno.
TEST_F(FilesTest, StepSeamFailsTheNthCreateWriteFlushOrRename) {
    struct Case {
        int n;
        FilesStep kind;
    } cases[] = {{1, kFilesStepCreate}, {2, kFilesStepWrite}, {3, kFilesStepFlush}, {4, kFilesStepRename},
                 {5, kFilesStepFlush}, {6, kFilesStepNone}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        fs::remove(root_ + "/s.tmp");
        FilesFailAtStep(c.n, ENOSPC);
        HANDLE h = Open("C:\\s.tmp", GENERIC_WRITE, 0, CREATE_NEW);
        DWORD n = 0;
        bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, "abc", 3, &n, nullptr) && FlushFileBuffers(h);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        ok = ok && MoveFileExA("C:\\s.tmp", "C:\\s.bin", MOVEFILE_REPLACE_EXISTING) && FilesFlushFolder("C:\\s.bin");
        EXPECT_EQ(ok, c.kind == kFilesStepNone);
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
        }
        EXPECT_EQ(FilesStepHit(), c.kind);
        FilesClearFaults();
    }
    EXPECT_EQ(Get("s.bin"), "abc");
}

// A new file beside a name, for a save that renames it over the name: each
// one exclusive and of its own name; the modes and the drive name of a
// handle, which follows the file through a rename; a folder's flush.
TEST_F(FilesTest, SavesMakeTheirFileBesideTheOldOne) {
    Put("Sub/Old.txt", "old");
    char a[kDriveMaxPath + 1], b[kDriveMaxPath + 1];
    HANDLE ha = FilesCreateBeside("C:\\sub\\old.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, a, sizeof a);
    HANDLE hb = FilesCreateBeside("C:\\sub\\old.txt", GENERIC_WRITE, 0, b, sizeof b);
    ASSERT_NE(ha, INVALID_HANDLE_VALUE);
    ASSERT_NE(hb, INVALID_HANDLE_VALUE);
    std::string prefix = "C:\\sub\\old.txt~" + std::to_string(GetCurrentProcessId()) + "-";
    EXPECT_EQ(std::string(a).rfind(prefix, 0), 0u) << a;
    EXPECT_EQ(std::string(b).rfind(prefix, 0), 0u) << b;
    EXPECT_STRNE(a, b);
    DWORD access = 0, share = 7;
    ASSERT_TRUE(FilesModesOf(ha, &access, &share));
    EXPECT_EQ(access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(share, static_cast<DWORD>(FILE_SHARE_READ));
    char name[kDriveMaxPath + 1];
    // The host's spelling: "old.txt~..." lies in "Sub".
    ASSERT_GT(FilesDriveName(ha, name, sizeof name), 0u);
    EXPECT_EQ(std::string(name), "C:\\Sub\\" + std::string(a).substr(7));
    CloseHandle(hb);
    ASSERT_TRUE(MoveFileExA(b, "C:\\moved.txt", 0));
    EXPECT_TRUE(FilesFlushFolder("C:\\moved.txt"));
    CloseHandle(ha);
    HANDLE h = Open("C:\\moved.txt", GENERIC_READ);
    ASSERT_GT(FilesDriveName(h, name, sizeof name), 0u);
    EXPECT_STREQ(name, "C:\\moved.txt");
    EXPECT_EQ(FilesDriveName(h, name, 5), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    ASSERT_TRUE(DeleteFileA("C:\\moved.txt"));
    EXPECT_EQ(FilesDriveName(h, name, sizeof name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(h);
    EXPECT_FALSE(FilesFlushFolder("C:\\none\\x"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A name that leaves no room for the suffix.
    EXPECT_EQ(FilesCreateBeside("C:\\old.txt", GENERIC_WRITE, 0, a, 12), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(FilesTest, MoveReplacingKeepsTheDestinationsSpellingAndReadOnlyRefuses) {
    Put("tb-rt.ini", "old");
    Put("new.tmp", "new");
    EXPECT_FALSE(MoveFileExA("C:\\new.tmp", "C:/TB-RT.INI", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(MoveFileExA("C:\\new.tmp", "C:/TB-RT.INI", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Get("tb-rt.ini"), "new");
    EXPECT_FALSE(fs::exists(root_ + "/TB-RT.INI"));
    EXPECT_FALSE(fs::exists(root_ + "/new.tmp"));
    Put("again.tmp", "x");
    ASSERT_TRUE(SetFileAttributesA("C:\\tb-rt.ini", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MoveFileExA("C:\\again.tmp", "C:\\tb-rt.ini", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    fs::create_directory(root_ + "/dir");
    EXPECT_FALSE(MoveFileExA("C:\\again.tmp", "C:\\DIR", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExA("C:\\none", "C:\\x", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get("again.tmp"), "x");
}

TEST_F(FilesTest, AttributesExGiveSizeTimeAndKind) {
    Put("Sub/f.txt", "12345");
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExA("c:\\sub\\F.TXT", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(d.nFileSizeLow, 5u);
    EXPECT_EQ(d.nFileSizeHigh, 0u);
    uint64_t t = static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32 | d.ftLastWriteTime.dwLowDateTime;
    int64_t secs = static_cast<int64_t>((t - 116444736000000000ull) / 10000000ull);
    EXPECT_LE(std::llabs(secs - static_cast<int64_t>(time(nullptr))), 60);
    ASSERT_TRUE(GetFileAttributesExA("C:\\Sub", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(GetFileAttributesExA("C:\\Sub\\none", GetFileExInfoStandard, &d));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExA("C:\\Sub\\f.txt", 1, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// Two handles of one file tell the same identity, through a rename too;
// another file tells another.
TEST_F(FilesTest, IdentityTellsHandlesOfOneFile) {
    Put("one.txt", "1");
    Put("two.txt", "2");
    HANDLE a = CreateFileA("C:\\one.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE b = CreateFileA("C:\\ONE.TXT", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE c = CreateFileA("C:\\two.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    uint64_t va = 0, ia = 0, vb = 0, ib = 0, vc = 0, ic = 0;
    ASSERT_TRUE(FilesIdentityOf(a, &va, &ia));
    ASSERT_TRUE(MoveFileExA("C:\\one.txt", "C:\\moved.txt", 0));
    ASSERT_TRUE(FilesIdentityOf(b, &vb, &ib));
    ASSERT_TRUE(FilesIdentityOf(c, &vc, &ic));
    EXPECT_EQ(std::make_pair(va, ia), std::make_pair(vb, ib));
    EXPECT_NE(std::make_pair(va, ia), std::make_pair(vc, ic));
    for (HANDLE h : {a, b, c}) CloseHandle(h);
    EXPECT_FALSE(FilesIdentityOf(a, &va, &ia));
}

}  // namespace
