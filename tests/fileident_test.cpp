// GetFileInformationByHandle: which file a handle reaches (the same for
// two handles and two spellings of one file, another after a file is
// renamed over it), its size, attributes and its time to 100 ns.
#include "platform/fileident.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dirs.h"
#include "platform/files.h"
#include "tests/testsupport.h"

namespace {

// Checks the answers that come through open handles to files placed on the fixture's drive C:.
// Each snapshot is taken through a handle of its own, so equal answers come from the file and not
// from a shared handle, and two snapshots are then compared by their identity fields. Records kept
// from before a write or a rename are held against later ones. The other tests follow a timestamp
// through both ways of reading it and check the error left for unusable arguments.
class FileIdentTest : public BoardFolderTest {
  protected:
    static HANDLE Open(const char* name, DWORD access = GENERIC_READ) {
        return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // The file's information through a handle of its own.
    static BY_HANDLE_FILE_INFORMATION Info(const char* name) {
        BY_HANDLE_FILE_INFORMATION i{};
        HANDLE h = Open(name);
        // These checks are non-fatal because gtest's ASSERT macros need a void function; the
        // record starts zeroed.
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_TRUE(GetFileInformationByHandle(h, &i)) << name;
        CloseHandle(h);
        return i;
    }
    // Identity is the volume serial plus the two halves of the file index. Size and times stay
    // out, since a write changes them without making another file.
    static bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
        return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
               a.nFileIndexLow == b.nFileIndexLow;
    }
};

TEST_F(FileIdentTest, HandlesOfOneFileShowOneFile) {
    // Both files get the same contents, so size cannot tell them apart and only the identity can.
    Put("a.txt", "12345");
    Put("b.txt", "12345");
    BY_HANDLE_FILE_INFORMATION a = Info("C:\\a.txt"), upper = Info("C:/A.TXT"), b = Info("C:\\b.txt");
    EXPECT_TRUE(SameFile(a, upper));
    EXPECT_FALSE(SameFile(a, b));
    EXPECT_EQ(a.nFileSizeLow, 5u);
    EXPECT_EQ(a.nFileSizeHigh, 0u);
    EXPECT_EQ(a.nNumberOfLinks, 1u);
    EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The OR of the two halves is zero only when both are.
    EXPECT_EQ(a.ftCreationTime.dwLowDateTime | a.ftCreationTime.dwHighDateTime, 0u);

    // A write shows through the handle that made it; a file renamed over
    // the name is another file.
    HANDLE h = Open("C:\\a.txt", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle starts at offset 0, so without this seek the three bytes would replace "123" and
    // the size would stay 5 instead of growing to 8.
    ASSERT_NE(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "678", 3, &n, nullptr));
    BY_HANDLE_FILE_INFORMATION grown{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &grown));
    EXPECT_EQ(grown.nFileSizeLow, 8u);
    EXPECT_TRUE(SameFile(grown, a));
    CloseHandle(h);
    ASSERT_TRUE(MoveFileExA("C:\\b.txt", "C:\\a.txt", MOVEFILE_REPLACE_EXISTING));
    BY_HANDLE_FILE_INFORMATION moved = Info("C:\\a.txt");
    // The identity travels with the renamed file, not with the name it now bears.
    EXPECT_TRUE(SameFile(moved, b));
    EXPECT_FALSE(SameFile(moved, a));

    ASSERT_TRUE(SetFileAttributesA("C:\\a.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Info("C:\\a.txt").dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesA("C:\\a.txt", FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FileIdentTest, TimesKeepTheirFullResolution) {
    Put("t.txt", "x");
    // 2020-01-01 plus 0.1234567 s, in 100 ns units since 1601.
    const uint64_t t = 116444736000000000ull + 1577836800ull * 10000000ull + 1234567;
    // The first cast keeps the low 32 bits and the shift supplies the rest. The fraction ends in
    // 7, so rounding to whole microseconds would show in the low half.
    FILETIME f{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    ASSERT_EQ(DriveSetWriteTime("C:\\t.txt", &f), 0);
    BY_HANDLE_FILE_INFORMATION i = Info("C:\\t.txt");
    EXPECT_EQ(i.ftLastWriteTime.dwLowDateTime, f.dwLowDateTime);
    EXPECT_EQ(i.ftLastWriteTime.dwHighDateTime, f.dwHighDateTime);
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExA("C:\\t.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.ftLastWriteTime.dwLowDateTime, i.ftLastWriteTime.dwLowDateTime);
    // Only the high half is compared here; one step of it is about 429 seconds.
    EXPECT_EQ(d.ftLastAccessTime.dwHighDateTime, i.ftLastAccessTime.dwHighDateTime);
}

TEST_F(FileIdentTest, NoFileNoInformation) {
    BY_HANDLE_FILE_INFORMATION i{};
    // Cleared first, so that the code read below must come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &i));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetFileInformationByHandle(reinterpret_cast<HANDLE>(0x1234), &i));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Put("a.txt", "1");
    HANDLE h = Open("C:\\a.txt");
    EXPECT_FALSE(GetFileInformationByHandle(h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
    // The variable still holds the old value after CloseHandle; that value must no longer reach
    // the file.
    EXPECT_FALSE(GetFileInformationByHandle(h, &i));  // closed
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
